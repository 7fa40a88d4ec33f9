// UTF-8 walking for text that comes from anywhere. Every function accepts any
// bytes: an ill-formed sequence reads as one U+FFFD per maximal invalid
// subpart (the WHATWG decoder's rule, also Python's 'replace'), so counts,
// cuts and offsets stay consistent with `to_utf8_lossy`. Characters are
// Unicode scalar values; UTF-16 lengths count a character above U+FFFF as 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::unicode {

inline constexpr char32_t replacement_character = 0xFFFD;

// One step of decoding: the character (U+FFFD when !valid) and the number of
// bytes it covers (1 to 4, never 0).
struct Char {
  char32_t cp;
  std::uint8_t size;
  bool valid;
};

// Decodes the character starting at byte `pos`; requires pos < s.size().
Char decode_at(std::string_view s, std::size_t pos);

// Calls f(Char) for every character, in order.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Char c = decode_at(s, pos);
    f(c);
    pos += c.size;
  }
}

bool is_valid_utf8(std::string_view s);
// Length of the longest well-formed prefix.
std::size_t valid_up_to(std::string_view s);
// `s` with every maximal invalid subpart replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF
// appends U+FFFD instead.
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(char32_t cp);

// UTF-16 code units of one scalar value (1 or 2).
inline std::size_t utf16_width(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

// Number of characters.
std::size_t char_count(std::string_view s);
// Number of UTF-16 code units.
std::size_t utf16_length(std::string_view s);

// Byte offset where character number `n` starts (s.size() when n >= count).
std::size_t byte_offset_of_char(std::string_view s, std::size_t n);
// The first `n` characters of `s` (all of it when shorter).
std::string_view take_chars(std::string_view s, std::size_t n);

// UTF-16 units before byte offset `byte` (clamped to s.size()); a byte inside
// a character counts that character as not yet begun.
std::size_t utf16_offset_of_byte(std::string_view s, std::size_t byte);

// Where UTF-16 offset `units` falls in `s`.
struct Utf16Position {
  std::size_t byte;    // start of the character that holds the unit (s.size() at or past the end)
  bool inside_pair;    // the offset points between the two halves of a surrogate pair
  bool past_end;       // units > utf16_length(s); `byte` is then s.size()
};
Utf16Position byte_offset_of_utf16(std::string_view s, std::size_t units);

// Conversions to and from UTF-16 (lossy both ways: ill-formed UTF-8 and lone
// surrogates become U+FFFD).
std::u16string to_utf16(std::string_view s);
std::string from_utf16_lossy(std::u16string_view s);

}  // namespace qm::unicode
