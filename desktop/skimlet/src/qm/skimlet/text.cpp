// Decoding window-system text.
#include "qm/skimlet/text.hpp"

#include "qm/unicode/utf8.hpp"

namespace qm::skimlet {

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) unicode::append_utf8(out, c);
  return out;
}

std::optional<std::string> checked_utf8(std::optional<std::string> s) {
  if (!s || !unicode::is_valid_utf8(*s)) return std::nullopt;
  return s;
}

std::string_view whole_characters(std::string_view bytes) {
  // A character is at most four bytes: a cut one starts among the last three.
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // Cut when what follows the lead is a well-formed beginning of a
    // character that runs to the end: the decoder's maximal ill-formed part.
    const unicode::Char c = unicode::decode_at(bytes, n - back);
    const bool lead = b >= 0xC2 && b <= 0xF4;
    return lead && !c.valid && c.size == back ? bytes.substr(0, n - back) : bytes;
  }
  return bytes;
}

}  // namespace qm::skimlet
