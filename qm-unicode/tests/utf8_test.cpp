// UTF-8 walking, lossy decoding, counts, cuts and UTF-16 offsets.
#include "qm/unicode/utf8.hpp"

#include <gtest/gtest.h>

using namespace qm::unicode;

namespace {
// A std::string rather than a literal, so the tables below can join expected output with `+`.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
    std::size_t chars;
  } cases[] = {
      {"", "", 0},
      {"abc", "abc", 3},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80", 2},
      {"\x80", R, 1},                                  // stray continuation
      {"\xC0\xAF", R + R, 2},                          // C0 is never a lead
      {"\xE0\x80\x80", R + R + R, 3},                  // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R, 3},                  // encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, 4},          // above U+10FFFF
      {"\xF0\x9F\x98", R, 1},                          // truncated 4-byte: one subpart
      {"\xF0\x9F\x98" "a", R + "a", 2},
      {"\xE2\x82" "\xE2\x82\xAC", R + "\xE2\x82\xAC", 2},
      {"\xF5\xFF", R + R, 2},
      {"a\xC3", "a" + R, 2},
      {std::string("\0", 1), std::string("\0", 1), 1},
  };
  // Each row checks three functions against one another: the input counts as valid exactly when
  // lossy decoding leaves it unchanged, so no separate validity column is needed.
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(char_count(c.in), c.chars) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
  // The valid prefix is a, b and the two bytes of é, so the result 4 is the index of the 0xFF
  // byte.
  EXPECT_EQ(valid_up_to("ab\xC3\xA9\xFF" "cd"), 4u);
}

TEST(Utf8, EncodeRefusesNonScalars) {
  EXPECT_EQ(encode_utf8(U'A'), "A");
  EXPECT_EQ(encode_utf8(0x10FFFF), "\xF4\x8F\xBF\xBF");
  // The first surrogate, and below it the first value past U+10FFFF: both give the replacement
  // character, not an empty string.
  EXPECT_EQ(encode_utf8(0xD800), R);
  EXPECT_EQ(encode_utf8(0x110000), R);
}

TEST(Utf8, Utf16LengthsAndCuts) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(char_count(s), 4u);
  // One unit each for a, é and z, and a surrogate pair for the emoji: 1 + 1 + 2 + 1 = 5.
  EXPECT_EQ(utf16_length(s), 5u);
  EXPECT_EQ(take_chars(s, 0), "");
  EXPECT_EQ(take_chars(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(take_chars(s, 99), s);
  // Characters 0 and 1 take 1 + 2 bytes, so character 2 starts at byte 3.
  EXPECT_EQ(byte_offset_of_char(s, 2), 3u);
  EXPECT_EQ(utf16_offset_of_byte(s, 3), 2u);
  EXPECT_EQ(utf16_offset_of_byte(s, 5), 2u);  // inside the emoji: not yet begun
  EXPECT_EQ(utf16_offset_of_byte(s, 7), 4u);
  // An offset past the end answers the full UTF-16 length.
  EXPECT_EQ(utf16_offset_of_byte(s, 100), 5u);

  // Unit 3 falls between the emoji's two surrogates, so the byte goes back to the emoji's start,
  // 3. Unit 5 is exactly the end and not past it; unit 6 is past it and stops at the size, 8.
  struct Case {
    std::size_t units, byte;
    bool inside_pair, past_end;
  } cases[] = {{0, 0, false, false}, {2, 3, false, false}, {3, 3, true, false},
               {4, 7, false, false}, {5, 8, false, false}, {6, 8, false, true}};
  for (const auto& c : cases) {
    const auto p = byte_offset_of_utf16(s, c.units);
    EXPECT_EQ(p.byte, c.byte) << c.units;
    EXPECT_EQ(p.inside_pair, c.inside_pair) << c.units;
    EXPECT_EQ(p.past_end, c.past_end) << c.units;
  }
}

TEST(Utf8, Utf16Conversions) {
  EXPECT_EQ(to_utf16("a\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xD83D, 0xDE00}));
  EXPECT_EQ(to_utf16("\xFF"), std::u16string(1, 0xFFFD));
  EXPECT_EQ(from_utf16_lossy(std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
  // The high surrogate is followed by x and the low one has no high before it, so each is replaced
  // alone and x survives.
  EXPECT_EQ(from_utf16_lossy(std::u16string{0xD83D, u'x', 0xDE00}), R + "x" + R);
}
