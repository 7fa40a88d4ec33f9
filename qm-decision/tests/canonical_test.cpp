// Canonical JSON: both forms, the UTF-16 key order, the signing number text
// and the canonical-number test.
#include "qm/decision/canonical.hpp"

#include "qm/json/read.hpp"
#include "test_json.hpp"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::decision;

namespace {

using qm::decision::testing::parse;

}  // namespace

TEST(Canonical, BothFormsOfOneValue) {
  struct Case {
    const char* in;
    const char* signing;
    const char* display;
  } cases[] = {
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})", R"({"a": [true, null], "b": 1})"},
      {"[]", "[]", "[]"},
      {"{}", "{}", "{}"},
      {R"({"x":[{},[],{"y":[1.0,"s"]}]})", R"({"x":[{},[],{"y":[1,"s"]}]})", R"({"x": [{}, [], {"y": [1.0, "s"]}]})"},
      {R"({"ab":0,"a":1})", R"({"a":1,"ab":0})", R"({"a": 1, "ab": 0})"},
      {"1e21", "1e+21", "1e21"},
      {"-0", "0", "-0"},
      {R"("\u000b\u007f\u00e9\b\f\n\r\t\"\\/\u001f")", "\"\\u000b\x7f\xc3\xa9\\b\\f\\n\\r\\t\\\"\\\\/\\u001f\"",
       "\"\\u000b\x7f\xc3\xa9\\b\\f\\n\\r\\t\\\"\\\\/\\u001f\""},
  };
  for (const auto& c : cases) {
    const json::Value v = parse(c.in);
    EXPECT_EQ(canonical_json(v, CanonicalForm::signing), c.signing) << c.in;
    EXPECT_EQ(canonical_json(v, CanonicalForm::display), c.display) << c.in;
  }
}

TEST(Canonical, AstralKeysOrderBeforeTheLastBmpBlockWhenSigning) {
  // U+1F600 is D83D DE00 in UTF-16, below U+FF61; in UTF-8 (F0...) it is above (EF BD A1).
  const json::Value v = parse("{\"\\ud83d\\ude00\":1,\"\\uff61\":2,\"\\ue000\":3,\"z\":4}");
  // Signing compares the leading UTF-16 units 007A, D83D, E000 and FF61, which puts the emoji
  // second.
  EXPECT_EQ(canonical_json(v, CanonicalForm::signing),
            "{\"z\":4,\"\xf0\x9f\x98\x80\":1,\"\xee\x80\x80\":3,\"\xef\xbd\xa1\":2}");
  // Display follows the leading UTF-8 bytes 7A, EE, EF and F0, so the emoji moves to the end. The
  // two forms of one object can therefore list its members in different orders.
  EXPECT_EQ(canonical_json(v, CanonicalForm::display),
            "{\"z\": 4, \"\xee\x80\x80\": 3, \"\xef\xbd\xa1\": 2, \"\xf0\x9f\x98\x80\": 1}");

  // The comparison is a strict "comes before", as a sort needs: equal keys give false both ways,
  // and a key that is a prefix of another comes first. Where high surrogates are equal, as for
  // U+1F600 and U+1F640 (both D83D), the low ones DE00 and DE40 decide.
  struct Case {
    std::string a, b;
    bool before;
  } cases[] = {
      {"a", "ab", true},
      {"ab", "a", false},
      {"a", "a", false},
      {"", "a", true},
      {"\xf0\x9f\x98\x80", "\xef\xbd\xa1", true},           // U+1F600 < U+FF61
      {"\xef\xbd\xa1", "\xf0\x9f\x98\x80", false},
      {"\xf0\x9f\x98\x80", "\xed\x9f\xbf", false},           // U+D7FF < D83D
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81", true},        // same high surrogate, low decides
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x99\x80", true},        // U+1F600 < U+1F640
      {"x\xf0\x90\x80\x80", "x\xee\x80\x80", true},          // U+10000 (D800) < U+E000
  };
  for (const auto& c : cases) EXPECT_EQ(compare_utf16_keys(c.a, c.b), c.before) << c.a << " vs " << c.b;
}

TEST(Canonical, ManyMembersSortLikeFew) {
  // Enough members that any size-dependent sorting path is taken; the order
  // must still be the UTF-16 order.
  json::Object obj;
  // The letter wraps after z25, so i = 26 gives a26 and the last key is d29. The number keeps all
  // 30 keys distinct, and the two non-ASCII keys below bring the object to 32 members.
  for (int i = 0; i < 30; ++i) {
    obj.emplace(std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i), json::Value(i));
  }
  obj.emplace("\xf0\x9f\x98\x80", json::Value(1));
  obj.emplace("\xef\xbd\xa1", json::Value(2));
  const std::string text = canonical_json(json::Value(obj), CanonicalForm::signing);
  // A key's offset in the text stands in for its rank among the members.
  EXPECT_LT(text.find("\xf0\x9f\x98\x80"), text.find("\xef\xbd\xa1"));
  // With the same first letter, the second unit decides: '0' is below '2'. The quotes in the
  // search text make it match whole keys.
  EXPECT_LT(text.find("\"a0\""), text.find("\"a26\""));
  EXPECT_LT(text.find("\"z25\""), text.find("\xf0\x9f\x98\x80"));
}

// What counts is the double that the stored text reads as, not its spelling. Plain digits are used
// for 1e20 and 0.000001, exponents for 1e21 and 1e-7. 2^60 is printed with the shortest digits
// that identify it, 1152921504606847, then padded with zeros. Zero loses its sign, and text that
// overflows or isn't a number gives 0.
TEST(Canonical, SigningNumberText) {
  struct Case {
    const char* stored;
    const char* signing;
  } cases[] = {
      {"1.0", "1"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"0e5", "0"},
      {"1E+2", "100"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"123e-9", "1.23e-7"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"1.5", "1.5"},
      {"4.35", "4.35"},
      {"-2.5e-3", "-0.0025"},
      {"9007199254740992", "9007199254740992"},
      {"-9007199254740992", "-9007199254740992"},
      {"1152921504606846976", "1152921504606847000"},
      {"12345678901234567890123", "1.2345678901234568e+22"},
      {"5e-324", "5e-324"},
      {"4.9406564584124654e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1e-400", "0"},
      {"1e400", "0"},
      {"0.1", "0.1"},
      {"100", "100"},
      {"-7", "-7"},
      {"not a number", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(signing_number_text(c.stored), c.signing) << c.stored;
}

// Integer text passes when a double holds exactly that integer: 9007199254740993 lies between the
// neighbouring doubles ending in 992 and 994 and fails, while 2^64 passes despite its 20 digits.
// The long last row is the largest finite double written out in full, so length alone is no ground
// for refusal.
TEST(Canonical, CanonicalNumberTest) {
  struct Case {
    const char* text;
    bool canonical;
  } cases[] = {
      {"9007199254740993", false},          // 2^53 + 1: no double holds it
      {"-9007199254740993", false},
      {"12345678901234567890123", false},
      {"1e400", false},                     // reads as infinity
      {"-1e400", false},
      {"1.7976931348623159e308", false},    // rounds to infinity
      {"1152921504606846976", true},        // 2^60
      {"18446744073709551616", true},       // 2^64
      {"9007199254740992", true},
      {"9007199254740994", true},
      {"1e-400", true},                     // a finite zero
      {"1.5", true},
      {"9007199254740993.0", true},         // not an integer text: only finiteness counts
      {"-0", true},
      {"0", true},
      {"123456789012345", true},
      {"179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_canonical_number(c.text), c.canonical) << c.text;

  // The check descends into nested arrays and objects. Digits inside a string are not a number, so
  // the quoted value passes here and the bare one fails in the next line.
  EXPECT_TRUE(check_canonical_numbers(parse(R"({"a":[1,2.5,{"b":"9007199254740993"}],"c":null})")));
  EXPECT_FALSE(check_canonical_numbers(parse(R"({"a":[1,2.5,{"b":9007199254740993}],"c":null})")));
  EXPECT_FALSE(check_canonical_numbers(parse(R"([true, 1e400])")));
  // The writer never fails: a number without a form is written 0.
  EXPECT_EQ(canonical_json(parse("[1e400]"), CanonicalForm::signing), "[0]");
  // Display keeps the stored spelling even where signing writes 0. Since [1e400] and [0] share one
  // signing text, check_canonical_numbers is what tells them apart.
  EXPECT_EQ(canonical_json(parse("[1e400]"), CanonicalForm::display), "[1e400]");
}
