// Quoting, trimming, word splitting, one-line summaries and base64url.
#include "qm/protocol/text.hpp"

#include "qm/unicode/utf8.hpp"
#include "qm/unicode/whitespace.hpp"

#include <algorithm>

namespace qm::protocol {

// Prepares text for messages and logs, and decodes strict base64url. The echo functions cut by
// characters and then quote, the log functions escape whatever could break or reorder a line, and
// the word functions split on one shared notion of white space. The decoder at the end checks its
// own result by encoding it again. Nothing here keeps state between calls; functions that return
// views point into the caller's text, which must outlive them.
std::string cut_echo(std::string_view text, std::size_t limit) {
  const std::string_view head = unicode::take_chars(text, limit);
  return head.size() == text.size() ? std::string(text) : std::string(head) + "\u2026";
}

// Cutting comes before quoting, so the limit counts the client's characters and an escape sequence
// is never split. The quoted result can be longer than the limit.
std::string quote_echo(std::string_view text) { return repr_quote(cut_echo(text)); }

std::string repr_quote(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Text holding both kinds of quote gets single quotes, with the inner single quotes escaped:
  // it's becomes "it's" in double quotes, but adding a double quote to the text switches back.
  const char quote = has_single && !has_double ? '"' : '\'';
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  // Only ASCII bytes are ever escaped, so walking bytes is the same as
  // walking characters, and non-ASCII bytes pass through untouched.
  for (char ch : text) {
    // Compared as unsigned so that bytes of non-ASCII characters, negative where char is signed,
    // do not pass for control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (ch == quote) {
      out.push_back('\\');
      out.push_back(quote);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(quote);
  return out;
}

namespace {

bool breaks_log_line(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  static const char hex[] = "0123456789abcdef";
  // Writes the highest digit first: 0x202E with four digits uses shifts 12, 8, 4 and 0 and gives
  // 202e.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 15]);
}

}  // namespace

namespace {

std::string escaped_for_log(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars) + 3);
  std::size_t chars = 0;
  // Two counters run here: pos moves by the bytes of each decoded sequence, chars by one per
  // sequence. The limit therefore counts source characters, and an ill-formed sequence counts once
  // however many \xNN it produces.
  for (std::size_t pos = 0; pos < text.size(); ++chars) {
    // Reached only while text remains, so a text of exactly max_chars characters gets no dots.
    if (chars == max_chars) {
      out += "...";
      break;
    }
    const unicode::Char c = unicode::decode_at(text, pos);
    if (!c.valid) {
      for (std::size_t i = 0; i < c.size; ++i) {
        out += "\\x";
        append_hex(out, static_cast<unsigned char>(text[pos + i]), 2);
      }
    } else if (c.cp == '\\') {
      out += "\\\\";
    } else if (c.cp == '\t') {
      out += "\\t";
    } else if (c.cp == '\n') {
      out += "\\n";
    } else if (c.cp == '\r') {
      out += "\\r";
    } else if (breaks_log_line(c.cp)) {
      out += c.cp <= 0xFF ? "\\x" : "\\u";
      append_hex(out, static_cast<std::uint32_t>(c.cp), c.cp <= 0xFF ? 2 : 4);
    } else {
      out.append(text.substr(pos, c.size));
    }
    pos += c.size;
  }
  return out;
}

}  // namespace

std::string log_text(std::string_view text) { return escaped_for_log(text, LOG_TEXT_MAX_CHARS); }

// A text never has more characters than bytes, so its byte size as the limit means no cut.
std::string log_path(std::string_view path) { return escaped_for_log(path, path.size()); }

std::string_view strip_text(std::string_view text) { return unicode::trim(text, unicode::Space::with_separators); }

std::vector<std::string_view> split_words(std::string_view text) {
  return unicode::split_white_space(text, unicode::Space::with_separators);
}

std::string one_line(std::string_view text, std::size_t limit) {
  std::string joined;
  joined.reserve(text.size());
  for (std::string_view word : split_words(text)) {
    // Words are never empty, so joined is empty only before the first one and no leading space
    // appears.
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
  }
  // The limit applies after joining, so the single spaces count too, and the cut falls between
  // whole characters.
  joined.resize(unicode::byte_offset_of_char(joined, limit));
  return joined;
}

namespace {

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string encode_base64url_unpadded(const std::vector<std::uint8_t>& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This is 4n/3 rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // A single leftover byte fills 8 of the 12 bits in two characters, and the low 4 stay zero: 0x66
  // becomes "Zg".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64url_unpadded(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  // One character left over carries six bits, too few for a byte. Rejecting it here also
  // guarantees that the last group below has at least two characters.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i < text.size(); i += 4) {
    // Only the last group can be shorter than four.
    const std::size_t group = std::min<std::size_t>(4, text.size() - i);
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < group; ++j) {
      const int d = base64url_value(text[i + j]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    if (group == 4) {
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    } else if (group == 3) {  // 18 bits: two bytes and 2 spare bits
      if (v & 0x3) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v >> 10));
      out.push_back(static_cast<std::uint8_t>(v >> 2));
    } else {  // group == 2, 12 bits: one byte and 4 spare bits
      // Spare bits must be zero so that each byte string has one spelling. "Zg" gives 1632, whose
      // low 4 bits are 0, and yields 0x66; "Zh" gives 1633 and is refused.
      if (v & 0xF) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v >> 4));
    }
  }
  // Canonical form: re-encoding must give the text back exactly.
  if (encode_base64url_unpadded(out) != text) return std::nullopt;
  return out;
}

}  // namespace qm::protocol
