// White-space sets. Ill-formed UTF-8 reads as U+FFFD, which is never space,
// so trimming and splitting never cut inside a byte sequence.
#include "qm/unicode/whitespace.hpp"

#include "qm/unicode/utf8.hpp"

namespace qm::unicode {

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_white_space_or_separator(char32_t c) { return (c >= 0x1C && c <= 0x1F) || is_white_space(c); }

bool is_space(char32_t c, Space set) {
  return set == Space::unicode ? is_white_space(c) : is_white_space_or_separator(c);
}

std::string_view trim_start(std::string_view s, Space set) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Char c = decode_at(s, pos);
    if (!is_space(c.cp, set)) break;
    pos += c.size;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s, Space set) {
  // Walk forward (UTF-8 cannot be decoded backwards reliably when it may be
  // ill-formed) and remember where the last non-space character ended.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const Char c = decode_at(s, pos);
    pos += c.size;
    if (!is_space(c.cp, set)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s, Space set) { return trim_end(trim_start(s, set), set); }

std::vector<std::string_view> split_white_space(std::string_view s, Space set) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const Char c = decode_at(s, pos);
    if (is_space(c.cp, set)) {
      if (in_word) out.push_back(s.substr(start, pos - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = pos;
    }
    pos += c.size;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

}  // namespace qm::unicode
