// Quoting, trimming, splitting, one-line summaries and base64url.
#include "qm/protocol/text.hpp"

#include "qm/unicode/utf8.hpp"

#include <gtest/gtest.h>

using namespace qm::protocol;

// Single quotes are the default. Double quotes are used when the text has a single quote and no
// double one; with both present, single quotes stay and the inner ones are escaped. Backslashes
// and ASCII control characters are escaped, and characters beyond ASCII pass unchanged.
TEST(Text, ReprQuote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"\"", "'\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"\\", "'\\\\'"},
      {"a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
      {std::string("\0", 1), "'\\x00'"},
      {"\x1b", "'\\x1b'"},
      {"\x7f", "'\\x7f'"},
      {"\xC2\xA0", "'\xC2\xA0'"},                  // U+00A0 unchanged
      {"\xE2\x80\x8B", "'\xE2\x80\x8B'"},          // U+200B unchanged
      {"\xC2\x85", "'\xC2\x85'"},                  // U+0085 is not ASCII: unchanged
      {"it's \\ \x01", "\"it's \\\\ \\x01\""},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_quote(c.in), c.out) << c.in;
}

// Keeps the first 64 characters and puts an ellipsis inside the closing quote if something was
// cut. Exactly 64 characters stay whole.
TEST(Text, QuoteEchoCutsThenQuotes) {
  const std::string sixty_four(64, 'a');
  std::string wide;
  // Two bytes per character, so the 64 kept ones are 128 bytes.
  for (int i = 0; i < 65; ++i) wide += "\xC3\xA9";  // 65 times U+00E9
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"x", "'x'"},
      {sixty_four, "'" + sixty_four + "'"},
      {sixty_four + "b", "'" + sixty_four + "\u2026'"},
      {std::string(60'000'000, 'z'), "'" + std::string(64, 'z') + "\u2026'"},
      {wide, "'" + wide.substr(0, 128) + "\u2026'"},  // characters, not bytes
      {std::string(63, 'q') + "\n\n", "'" + std::string(63, 'q') + "\\n\u2026'"},  // cut before escaping
      {"it's", "\"it's\""},
  };
  // One row holds 60 million characters, so a failure prints just the start of its input.
  for (const auto& c : cases) EXPECT_EQ(quote_echo(c.in), c.out) << c.in.substr(0, 80);
}

TEST(Text, LogTextCutsAndEscapes) {
  // One character over the limit, so it is cut; the same text without its first character fits
  // exactly and gets no dots.
  const std::string long_ascii(LOG_TEXT_MAX_CHARS + 1, 'a');
  std::string long_wide;
  for (std::size_t i = 0; i < LOG_TEXT_MAX_CHARS; ++i) long_wide += "é";
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"", ""},
      {"!room:example.org", "!room:example.org"},
      {"it's \"x\" é😀", "it's \"x\" é😀"},
      {"a\nquillmere decide: forged", "a\\nquillmere decide: forged"},
      {"\r\t\\", "\\r\\t\\\\"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      {"\xc2\x85|\xc2\x9b|\xc2\xa0", "\\x85|\\x9b|\xc2\xa0"},  // C1 controls; a no-break space stays
      {"\xe2\x80\xa8|\xe2\x80\xae|\xe2\x81\xa6|\xe2\x80\x8f", "\\u2028|\\u202e|\\u2066|\\u200f"},
      {"\xff\xfe|\xe2\x80", "\\xff\\xfe|\\xe2\\x80"},  // ill-formed bytes, one escape each
      {long_ascii, long_ascii.substr(0, LOG_TEXT_MAX_CHARS) + "..."},
      {long_ascii.substr(1), long_ascii.substr(1)},
      {long_wide, long_wide},
      {long_wide + "x", long_wide + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(log_text(c.text), c.logged) << c.text;
  // A huge text costs only its kept part.
  const std::string huge(32 << 20, '\n');
  // The limit counts source characters, not escaped output: each kept newline becomes two
  // characters, and the dots add three.
  EXPECT_EQ(log_text(huge).size(), 2 * LOG_TEXT_MAX_CHARS + 3);
  // A path escapes the same way and is never cut.
  EXPECT_EQ(log_path("/home/" + long_ascii + "/\x1b\n/.quillmere"),
            "/home/" + long_ascii + "/\\x1b\\n/.quillmere");
  EXPECT_EQ(log_path("/tmp/a\nb\x1b[2J\xff"), "/tmp/a\\nb\\x1b[2J\\xff");
}

// Trims Unicode white space and also U+001C to U+001F, which close_reason_text does not trim. The
// zero width space U+200B is not white space and stays.
TEST(Text, StripAndSplit) {
  EXPECT_EQ(strip_text("\x1F  word \xE3\x80\x80"), "word");
  EXPECT_EQ(strip_text("\xE2\x80\x8Bword\xE2\x80\x8B"), "\xE2\x80\x8Bword\xE2\x80\x8B");  // U+200B kept
  EXPECT_EQ(strip_text(" \t\n\v\f\r\x1C\x1D\x1E\x1F\xC2\x85\xC2\xA0"), "");
  EXPECT_EQ(strip_text(""), "");
  EXPECT_TRUE(split_words("  ").empty());
  // The words are views, so the source text must outlive them, as these literals do.
  EXPECT_EQ(split_words("one\x1Ctwo"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(split_words(" a  b\u2028c\u3000"), (std::vector<std::string_view>{"a", "b", "c"}));
}

// Each run of white space becomes one space and the ends are trimmed before the cut, so the limit
// applies to the collapsed text. No ellipsis marks the cut.
TEST(Text, OneLine) {
  EXPECT_EQ(one_line("  a\n\nb\t c  ", 80), "a b c");
  EXPECT_EQ(one_line("abcdef", 3), "abc");
  EXPECT_EQ(one_line("", 5), "");
  // Characters, not bytes or UTF-16 units: the emoji counts as one.
  EXPECT_EQ(one_line("\xF0\x9F\x98\x80 \xC3\xA9x", 3), "\xF0\x9F\x98\x80 \xC3\xA9");
  std::string paragraph;
  for (int i = 0; i < 100; ++i) paragraph += "word\xC3\xA9 \n ";  // 800 characters with line breaks
  const std::string line = one_line(paragraph, 400);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(qm::unicode::char_count(line), 400u);
  // Collapsed, each repeat is 6 characters, and 400 is 66 * 6 + 4, so the line ends after "word".
  // The 7 bytes compared are U+00E9 (2), a space and those four letters.
  EXPECT_EQ(line.substr(line.size() - 7), "\xC3\xA9 word");
}

// Accepts '-' and '_' where plain base64 has '+' and '/', and refuses padding and spaces. One
// character left over after groups of four holds 6 bits, less than a byte, so lengths 1 and 5
// fail. Spare bits must be zero, which gives each byte string a single spelling.
TEST(Text, Base64Url) {
  auto dec = [](std::string_view t) { return decode_base64url_unpadded(t); };
  using B = std::vector<std::uint8_t>;
  EXPECT_EQ(dec(""), B{});
  EXPECT_EQ(dec("AA"), B{0});
  // Two characters carry 12 bits, 8 of data and 4 spare; 'B' is 1 and sets the lowest spare bit.
  EXPECT_EQ(dec("AB"), std::nullopt);  // non-zero spare bits
  EXPECT_EQ(dec("AAA"), (B{0, 0}));
  EXPECT_EQ(dec("AAB"), std::nullopt);
  EXPECT_EQ(dec("_-8"), (B{0xFF, 0xEF}));
  EXPECT_EQ(dec("AAAAAA"), (B{0, 0, 0, 0}));
  EXPECT_EQ(dec("aGVsbG8"), (B{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(dec("AA=="), std::nullopt);
  EXPECT_EQ(dec("aGVsbG8="), std::nullopt);
  EXPECT_EQ(dec("ab+c"), std::nullopt);
  EXPECT_EQ(dec("ab/c"), std::nullopt);
  EXPECT_EQ(dec("AAAAA"), std::nullopt);  // 5 characters
  EXPECT_EQ(dec("A"), std::nullopt);
  EXPECT_EQ(dec("AA AA"), std::nullopt);
  // A 32-byte key is 43 characters; the last carries 2 spare bits.
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  auto k = dec(key);
  ASSERT_TRUE(k);
  ASSERT_EQ(k->size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ((*k)[i], i);
  EXPECT_EQ(dec(key.substr(0, 42) + "9"), std::nullopt);  // "9" (61) sets a spare bit
  // "w" is 48, binary 110000, so both spare bits are zero and the text is accepted.
  EXPECT_TRUE(dec(key.substr(0, 42) + "w"));
}
