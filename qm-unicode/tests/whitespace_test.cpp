// The two white-space sets.
#include "qm/unicode/whitespace.hpp"
#include "qm/unicode/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using namespace qm::unicode;

TEST(WhiteSpace, Sets) {
  const char32_t unicode_set[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                                  0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : unicode_set) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_TRUE(is_white_space_or_separator(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // The four separators are the only characters on which the two sets disagree.
  for (char32_t c : {0x1C, 0x1D, 0x1E, 0x1F}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_TRUE(is_white_space_or_separator(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Mostly neighbours just outside the ranges, and zero-width characters. Checking the wider set
  // is enough, since it accepts whatever is_white_space accepts.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1B, 0x21, 0x84, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0xFFFD}) {
    EXPECT_FALSE(is_white_space_or_separator(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(WhiteSpace, TrimAndSplit) {
  // The literal is split after escapes such as \x80 because a following a, b or c would be read as
  // another hex digit.
  const std::string s = "\x1F \xE3\x80\x80" "a\xE2\x80\x8B" "b \x1C" "c\xE3\x80\x80";  // US, space, U+3000, a, ZWSP, b, space, FS, c, U+3000
  EXPECT_EQ(trim(s, Space::with_separators), "a\xE2\x80\x8B" "b \x1C" "c");
  // U+001F is not space in this set, so trimming stops at once at the front and only the final
  // U+3000 goes.
  EXPECT_EQ(trim(s, Space::unicode), "\x1F \xE3\x80\x80" "a\xE2\x80\x8B" "b \x1C" "c");
  EXPECT_EQ(trim_start("  x ", Space::unicode), "x ");
  EXPECT_EQ(trim_end("  x ", Space::unicode), "  x");
  EXPECT_EQ(trim(" \t\n", Space::unicode), "");
  EXPECT_EQ(trim("\xFF ", Space::unicode), "\xFF");  // ill-formed bytes are not space
  // The zero width space does not split, so a and b stay one piece.
  EXPECT_EQ(split_white_space(s, Space::with_separators),
            (std::vector<std::string_view>{"a\xE2\x80\x8B" "b", "c"}));
  // Here U+001F forms a word of its own and U+001C stays attached to c.
  EXPECT_EQ(split_white_space(s, Space::unicode),
            (std::vector<std::string_view>{"\x1F", "a\xE2\x80\x8B" "b", "\x1C" "c"}));
  // No word ever starts, so there is no piece at all, not one empty piece.
  EXPECT_TRUE(split_white_space("  ", Space::unicode).empty());
  EXPECT_TRUE(split_white_space("", Space::unicode).empty());
}
