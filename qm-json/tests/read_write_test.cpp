// The strict reader and the compact writer.
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qm::json;

namespace {
std::string roundtrip(std::string_view text) {
  auto r = parse(text);
  if (!r) return "ERROR: " + r.error().message;
  return write(*r);
}
}  // namespace

TEST(Read, AcceptsAndWritesCompactly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"\t\r\nfalse\n", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"1.0", "1.0"},
      {"1E2", "1E2"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"\"\"", "\"\""},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
      {"{ \"b\" : 1 , \"a\" : [ true ] }", "{\"a\":[true],\"b\":1}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},  // the last duplicate wins
      // keys sort by bytes: "Z" < "a" < "é" (0xC3) < "😀" (0xF0)
      {"{\"😀\":0,\"é\":1,\"a\":2,\"Z\":3}", "{\"Z\":3,\"a\":2,\"é\":1,\"😀\":0}"},
      {"\"\\u00e9\\ud83d\\ude00\\/\"", "\"é😀/\""},
      {"\"\\u0000\\u001f\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\u0000\\u001f\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"\x7f\"", "\"\x7f\""},  // DEL is not a control character for JSON
      {"\"\\u2028\"", "\"\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;
}

TEST(Read, Rejects) {
  struct Case {
    std::string in;
    const char* message;
  } cases[] = {
      {"", "unexpected end of input where a value was expected at line 1 column 1"},
      {"   ", "unexpected end of input where a value was expected at line 1 column 4"},
      {"{", "unexpected end of input inside an object at line 1 column 2"},
      {"[1,]", "unexpected character ']' where a value was expected at line 1 column 4"},
      {"[1 2]", "expected ',' or ']' after an array element, found character '2' at line 1 column 4"},
      {"{\"a\" 1}", "expected ':' after an object key, found character '1' at line 1 column 6"},
      {"{\"a\":1,}", "expected a string key, found character '}' at line 1 column 8"},
      {"{1:2}", "expected a string key, found character '1' at line 1 column 2"},
      {"{\"a\":1}x", "unexpected character 'x' after the JSON value at line 1 column 8"},
      {"1 2", "unexpected character '2' after the JSON value at line 1 column 3"},
      {"\n\n tru", "invalid literal (expected true) at line 3 column 2"},
      {"01", "invalid number: leading zero at line 1 column 2"},
      {"1.", "invalid number: expected a digit after the decimal point at line 1 column 3"},
      {"-", "invalid number: expected a digit at line 1 column 2"},
      {"1e+", "invalid number: expected a digit in the exponent at line 1 column 4"},
      {"+1", "unexpected character '+' where a value was expected at line 1 column 1"},
      {"\"abc", "unexpected end of input inside a string at line 1 column 5"},
      {"\"a\nb\"", "unescaped control character in a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape in a string at line 1 column 2"},
      {"\"\\u12g4\"", "invalid \\u escape at line 1 column 2"},
      {"\"\\u12", "unexpected end of input inside a \\u escape at line 1 column 4"},
      {"\"\\ud800\"", "lone surrogate in a \\u escape at line 1 column 2"},
      {"\"\\udc00\"", "lone surrogate in a \\u escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "lone surrogate in a \\u escape at line 1 column 2"},
      {"\"\\ud800x\"", "lone surrogate in a \\u escape at line 1 column 2"},
      {"\"\xff\"", "invalid UTF-8 in a string at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in a string at line 1 column 2"},          // overlong
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in a string at line 1 column 2"},      // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in a string at line 1 column 2"},  // above U+10FFFF
      {"\"\xe2\x82\"", "invalid UTF-8 in a string at line 1 column 2"},          // truncated
      {"\xef\xbb\xbf{}", "unexpected byte 0xef where a value was expected at line 1 column 1"},
      {"{}\f", "unexpected byte 0x0c after the JSON value at line 1 column 3"},
      {std::string("1\0", 2), "unexpected byte 0x00 after the JSON value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.message) << c.in;
  }
}

TEST(Read, DepthLimit) {
  auto nested = [](std::size_t n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  EXPECT_TRUE(parse(nested(128, '[', ']')));
  auto deep = parse(nested(129, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "nesting deeper than 128 levels at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_FALSE(parse(objects));
  // Hostile depth far past the limit fails fast without exhausting the stack.
  EXPECT_FALSE(parse(nested(1000000, '[', ']')));
  EXPECT_TRUE(parse(nested(3, '[', ']'), ReadOptions{3}));
  EXPECT_FALSE(parse(nested(4, '[', ']'), ReadOptions{3}));
}

// Asked for, a number no double holds is an error quoting it (cut);
// numbers too small for a double, and every number by default, read.
TEST(Read, FiniteNumbers) {
  ReadOptions finite;
  finite.finite_numbers = true;
  const std::string digits(6'000'000, '9');
  struct Case {
    std::string text;
    std::string error;  // empty: read, the text kept as written
  } cases[] = {
      {"[1e400]", "the number 1e400 is past the range of a double at line 1 column 2"},
      {"{\"v\": -1e400}", "the number -1e400 is past the range of a double at line 1 column 7"},
      {"[1.7976931348623159e308]",
       "the number 1.7976931348623159e308 is past the range of a double at line 1 column 2"},
      {"[-1e999]", "the number -1e999 is past the range of a double at line 1 column 2"},
      {"[1E+309]", "the number 1E+309 is past the range of a double at line 1 column 2"},
      {"[0.1e310]", "the number 0.1e310 is past the range of a double at line 1 column 2"},
      {"[" + std::string(309, '9') + "]",
       "the number " + std::string(64, '9') + "\u2026 is past the range of a double at line 1 column 2"},
      {"[" + digits + "]",
       "the number " + std::string(64, '9') + "\u2026 is past the range of a double at line 1 column 2"},
      {"[1.7976931348623157e308]", ""},
      {"[-1.7976931348623157e308]", ""},
      {"[" + std::string(300, '9') + "]", ""},
      {"[1" + std::string(308, '0') + "]", ""},  // 1e308, 309 digits: within range
      {"[1e-400]", ""},                          // too small: reads as zero where it is used
      {"[0.00000001e316]", ""},                  // 1e308
      {"[0.0000001e316]", "the number 0.0000001e316 is past the range of a double at line 1 column 2"},
      {"[18.5e307]", "the number 18.5e307 is past the range of a double at line 1 column 2"},
      {"[1.25e308]", ""},
      {"[17976931348623157" + std::string(292, '0') + ".5]", ""},  // the largest double, and a half
      {"[-0.0e99999999999999999999]", ""},
      {"[1e-99999999999999999999]", ""},
      {"[0." + std::string(400, '0') + "1e700]", ""},  // 1e299
      {"[0e999999]", ""},
      {"[1.5]", ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text, finite);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text.substr(0, 40) << ": " << r.error().message;
      EXPECT_EQ(write(*r), c.text) << c.text.substr(0, 40);
    } else {
      ASSERT_FALSE(r) << c.text.substr(0, 40);
      EXPECT_EQ(r.error().message, c.error) << c.text.substr(0, 40);
    }
    EXPECT_TRUE(parse(c.text)) << c.text.substr(0, 40);  // not asked for: read as written
  }
}

TEST(Write, EscapesOnlyWhatMustBe) {
  Value v = Object{{"k", std::string("q\" b\\ \x01 \x1f \x7f é \u2028 /")}};
  EXPECT_EQ(write(v), "{\"k\":\"q\\\" b\\\\ \\u0001 \\u001f \x7f é \u2028 /\"}");
  EXPECT_EQ(quote(std::string("\0", 1)), "\"\\u0000\"");
}

// Plain text is skipped a word at a time: a character to escape must be
// found at every place of a word, at the ends of the text, next to another
// one, and among bytes that only look like it in part (0x20, 0x7f, 0xdc,
// 0xa2: "\\" and "\"" with the high bit set).
TEST(Write, EscapesAtEveryPlaceOfALongText) {
  const std::string plain = "abcdefghijklmnopqrstuvw \x7f\xdc\xa2\xc3\xa9xyz";
  for (const char special : {'"', '\\', '\n', '\x01', '\x1f', '\0'}) {
    const std::string escaped = quote(std::string(1, special)).substr(1, quote(std::string(1, special)).size() - 2);
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string text = plain;
      text.insert(at, 1, special);
      std::string expected = plain;
      expected.insert(at, escaped);
      EXPECT_EQ(quote(text), "\"" + expected + "\"") << "at " << at;
      std::string pieces;
      write_escaped(pieces, std::string_view(text).substr(0, at));
      write_escaped(pieces, std::string_view(text).substr(at));
      EXPECT_EQ(pieces, expected) << "in two pieces, at " << at;
      std::string in_place = "\"" + text;
      escape_in_place(in_place, 1);
      EXPECT_EQ(in_place, "\"" + expected) << "in place, at " << at;
    }
    EXPECT_EQ(quote(std::string(20, special)), "\"" + [&] {
      std::string all;
      for (int i = 0; i < 20; ++i) all += escaped;
      return all;
    }() + "\"");
  }
}

// Escaping in place gives what writing the escapes gives, for every byte
// value alone, in a run and between plain words, and leaves what comes
// before `from` as it is (a quote there stays a quote).
TEST(Write, EscapingInPlaceIsWritingTheEscapes) {
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  std::vector<std::string> texts{"", "plain words only", all_bytes, all_bytes + all_bytes};
  for (int c = 0; c < 256; ++c) {
    texts.push_back(std::string(1, static_cast<char>(c)));
    texts.push_back("words " + std::string(9, static_cast<char>(c)) + " and more words after");
  }
  for (const std::string& text : texts) {
    std::string written = "\"\n";
    write_escaped(written, text);
    std::string in_place = "\"\n" + text;
    escape_in_place(in_place, 2);
    EXPECT_EQ(in_place, written) << quote(text);
  }
}
