// Kind predicates and percent-encoding.
#include "qm/protocol/kinds.hpp"

namespace qm::protocol {

// Sorts surface kinds into the html and markdown families by exact byte comparison, checks names
// that clients supply, and percent-encodes text. page_variant_suffix is the base: the two family
// predicates build on it, canonical_text_kind on them, and the name and board checks on that, so a
// change to the suffix rule reaches them all. The well-formedness check is separate and says
// nothing about family.
std::string_view text_kind_name(TextKind kind) { return kind == TextKind::html ? "html" : "markdown"; }

std::optional<std::string_view> page_variant_suffix(std::string_view kind, std::string_view base) {
  // The 9 is the dash plus eight suffix characters: "html-0a1b2c3d" is 4 + 9 = 13 bytes. Testing
  // the size first keeps the index of the dash in range.
  if (kind.size() != base.size() + 9 || kind.substr(0, base.size()) != base || kind[base.size()] != '-') {
    return std::nullopt;
  }
  const std::string_view suffix = kind.substr(base.size() + 1);
  for (char c : suffix) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  // A view into the caller's kind, valid only as long as that text lives.
  return suffix;
}

bool is_html_kind(std::string_view kind) { return kind == "html" || page_variant_suffix(kind, "html").has_value(); }

bool is_markdown_kind(std::string_view kind) {
  return kind == "readme" || kind == "markdown" || page_variant_suffix(kind, "markdown").has_value();
}

std::optional<TextKind> canonical_text_kind(std::string_view kind) {
  if (is_html_kind(kind)) return TextKind::html;
  if (is_markdown_kind(kind)) return TextKind::markdown;
  return std::nullopt;
}

std::optional<std::string_view> canonical_text_kind_name(std::string_view kind) {
  auto k = canonical_text_kind(kind);
  if (!k) return std::nullopt;
  return text_kind_name(*k);
}

bool is_text_or_board_kind(std::string_view kind) { return canonical_text_kind(kind).has_value() || kind == "board"; }

bool is_well_formed_kind(std::string_view kind) {
  if (kind.empty() || kind.size() > 64) return false;
  // Reading the first byte relies on the empty check above.
  if (kind[0] < 'a' || kind[0] > 'z') return false;
  for (char c : kind) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_usable_room(std::string_view room) { return !room.empty() && room.size() <= MAX_ROOM_BYTES; }

std::string percent_encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Without the unsigned cast a byte from 0x80 up could be negative and index outside the hex
    // table. The two bytes C3 A9 come out as %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace qm::protocol
