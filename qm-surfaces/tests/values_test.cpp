// JSON <-> plain value conversions, display texts and random identifiers.
#include "qm/surfaces/random_id.hpp"
#include "qm/surfaces/values.hpp"
#include "test_util.hpp"

#include <cmath>
#include <limits>
#include <set>

namespace qm::surfaces {
namespace {

using test::J;
using test::W;

// The kind follows the JSON spelling first: "2" is an integer, while "2.0" and "2e0" are reals.
// Magnitude then moves some values across. 9007199254740993 rounds to 2^53 as a double and is
// still an integer, but 9007199254740995 rounds to 9007199254740996, beyond 2^53, and stays real.
// Literals too large or too small for a double, such as 1e400 and 1e-400, become a real 0.
TEST(JsonToAny, NumbersKeepTheirCharacterAndStayJavaScriptNumbers) {
  struct Case {
    const char* json;
    ycrdt::Any::Kind kind;
    double value;
  } cases[] = {
      {"2", ycrdt::Any::Kind::Integer, 2},
      {"-7", ycrdt::Any::Kind::Integer, -7},
      {"-0", ycrdt::Any::Kind::Integer, 0},
      {"1712345678901", ycrdt::Any::Kind::Integer, 1712345678901.0},  // Date.now()-sized
      {"9007199254740992", ycrdt::Any::Kind::Integer, 9007199254740992.0},  // 2^53
      {"-9007199254740992", ycrdt::Any::Kind::Integer, -9007199254740992.0},
      // Beyond 2^53 only a BigInt could carry the integer: stored as a
      // double, here 2^53 itself, which every replica reads as an integer.
      {"9007199254740993", ycrdt::Any::Kind::Integer, 9007199254740992.0},
      {"9007199254740995", ycrdt::Any::Kind::Real, 9007199254740996.0},
      {"9223372036854775807", ycrdt::Any::Kind::Real, 9223372036854775808.0},
      {"9223372036854775808", ycrdt::Any::Kind::Real, 9223372036854775808.0},
      // A real whose value JavaScript writes as it writes integers (a whole
      // number from 2^31 to 2^53): stored as the integer every replica reads.
      {"3000000000.0", ycrdt::Any::Kind::Integer, 3000000000.0},
      {"3e9", ycrdt::Any::Kind::Integer, 3000000000.0},
      {"-2147483648.0", ycrdt::Any::Kind::Integer, -2147483648.0},
      {"2147483647.0", ycrdt::Any::Kind::Real, 2147483647.0},
      {"2147483648.5", ycrdt::Any::Kind::Real, 2147483648.5},
      {"2.0", ycrdt::Any::Kind::Real, 2},
      {"2e0", ycrdt::Any::Kind::Real, 2},
      {"1.5", ycrdt::Any::Kind::Real, 1.5},
      {"1e400", ycrdt::Any::Kind::Real, 0},
      {"-1e400", ycrdt::Any::Kind::Real, 0},
      {"1e-400", ycrdt::Any::Kind::Real, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const ycrdt::Any a = json_to_any(J(c.json));
    // The numeric comparison below cannot tell the integer 2 from the real 2.0, so the kind is
    // asserted separately.
    ASSERT_EQ(a.kind(), c.kind);
    EXPECT_EQ(a.as_number(), c.value);
  }
}

TEST(JsonToAny, NoIntegerIsEverWrittenAsABigInt) {
  // Tag 122 (bigint) is what JavaScript would read as a BigInt.
  for (const char* text : {"0", "2147483647", "2147483648", "-2147483648", "1712345678901", "9007199254740992",
                           "9007199254740993", "-9223372036854775808", "18446744073709551615"}) {
    SCOPED_TRACE(text);
    ycrdt::Doc doc(test::client(1));
    auto map = doc.get_map("m").value();
    auto txn = doc.write_txn();
    // Wrapping the number in a one-element array puts two known bytes, 117 and 1, in front of its
    // tag, which lets the scan below find the tag without parsing the whole update.
    map.set(txn, "k", json_to_any(J(std::string("[") + text + "]")));
    auto update = txn.commit().update;
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty update.
    for (std::size_t i = 0; i + 1 < update.size(); ++i) {
      // The array of one number: tag 117, length 1, then the number's tag.
      if (update[i] == 117 && update[i + 1] == 1 && i + 2 < update.size()) {
        EXPECT_NE(update[i + 2], 122);
        EXPECT_TRUE(update[i + 2] == 125 || update[i + 2] == 124 || update[i + 2] == 123) << int(update[i + 2]);
      }
    }
  }
}

// Reals keep a decimal point or an exponent, so 3.0 does not turn into the integer 3. Infinity and
// NaN have no JSON form and become null, binary becomes an array of byte values, and object keys
// come out sorted.
TEST(AnyToJson, Table) {
  struct Case {
    ycrdt::Any any;
    const char* json;
  } cases[] = {
      {ycrdt::Any(), "null"},
      {ycrdt::Any(nullptr), "null"},
      {ycrdt::Any(true), "true"},
      {ycrdt::Any(std::int64_t(-12)), "-12"},
      {ycrdt::Any(3.0), "3.0"},
      {ycrdt::Any(-0.0), "-0.0"},
      {ycrdt::Any(1.5), "1.5"},
      {ycrdt::Any(1712345678901.0), "1712345678901.0"},
      {ycrdt::Any(1e16), "1e+16"},
      {ycrdt::Any(1.5e-7), "1.5e-07"},
      {ycrdt::Any(std::numeric_limits<double>::infinity()), "null"},
      {ycrdt::Any(std::nan("")), "null"},
      {ycrdt::Any("h\xC3\xA9"), "\"h\xC3\xA9\""},
      {ycrdt::Any(ycrdt::Binary{0x00, 0xff}), "[0,255]"},
      {ycrdt::Any(ycrdt::AnyArray{ycrdt::Any(), ycrdt::Any(std::int64_t(1))}), "[null,1]"},
      {ycrdt::Any(ycrdt::AnyObject{{"b", ycrdt::Any(1.0)}, {"a", ycrdt::Any("x")}}), "{\"a\":\"x\",\"b\":1.0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value v = any_to_json(c.any);
    EXPECT_EQ(W(v), c.json);
    // Always a valid JSON number text when a number.
    if (v.is_number()) {
      EXPECT_TRUE(json::is_number_text(v.as_number()->text));
    }
  }
}

// The kind and the value survive the round trip, but the spelling does not: "1.50" comes back as
// 1.5 and "1e2" as 100.0, because a plain value holds no source text.
TEST(AnyToJson, RoundTripKeepsIntegerAndRealApart) {
  const json::Value v = J(R"({"i":1,"r":2.0,"n":[1,2.5,{"x":null}],"big":1712345678901,"s":"t"})");
  EXPECT_EQ(W(any_to_json(json_to_any(v))), R"({"big":1712345678901,"i":1,"n":[1,2.5,{"x":null}],"r":2.0,"s":"t"})");
  EXPECT_EQ(W(any_to_json(json_to_any(J("1.50")))), "1.5");
  EXPECT_EQ(W(any_to_json(json_to_any(J("1e2")))), "100.0");
  // One past the signed 64-bit range: a real, never an integer.
  EXPECT_EQ(W(any_to_json(json_to_any(J("9223372036854775808")))), "9.223372036854776e+18");
}

TEST(FloatText, Table) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1.5e20, "1.5e+20"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1.5e-7, "1.5e-07"},
      {-2.5e100, "-2.5e+100"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.x), c.text);
}

TEST(JsonText, Table) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"null", "null"},
      {"[true,false]", "[true, false]"},
      {"[1,2]", "[1, 2]"},
      {"1.50", "1.5"},
      {"1e2", "100.0"},
      {"1e400", "0.0"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {R"({"b":{"c":[]},"a":"x"})", R"({"a": "x", "b": {"c": []}})"},
      {R"("caf\u00e9\n")", R"("caf\u00e9\n")"},
      {R"("q\"b\\ \b\f\r\t \u0001 \u007f ~")", R"("q\"b\\ \b\f\r\t \u0001 \u007f ~")"},
      {"\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_text(J(c.json)), c.text);
  }
}

// Values are laid out as Python literals: None, True and False, and strings in single quotes
// unless they contain one, as "it's" does. 18446744073709551615 shows as a real here, whereas
// json_text prints it exactly.
TEST(RenderValueText, Table) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"([null,true,"it's",1.0,{"a":1}])", R"([None, True, "it's", 1.0, {'a': 1}])"},
      {"false", "False"},
      {"-5", "-5"},
      {"2e0", "2.0"},
      {"1e400", "0.0"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {R"("tab\there")", R"('tab\there')"},
      {R"({"k'":"v","a":[]})", R"({'a': [], "k'": 'v'})"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(render_value_text(J(c.json)), c.text);
  }
}

TEST(CollapseWhitespace, JoinsWordsWithSingleSpaces) {
  // The control character 0x1F separates words just as a tab or newline does, and whitespace at
  // both ends is dropped.
  EXPECT_EQ(collapse_whitespace("   one\x1Ftwo\nthree\tfour  "), "one two three four");
  EXPECT_EQ(collapse_whitespace(" \t\n "), "");
  // The literals are split because b and c are hex digits: written together, "\xA0b" would be read
  // as one longer escape.
  EXPECT_EQ(collapse_whitespace("a\xC2\xA0" "b\xE2\x80\x83" "c"), "a b c");  // NBSP, EM SPACE
}

TEST(CharCount, CountsScalarValues) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("ab"), 2u);
  // Two characters in six bytes; utf16_len would count three units for the same text.
  EXPECT_EQ(char_count("\xC3\xA9\xF0\x9F\x98\x80"), 2u);
}

// 36 characters in 8 places give about 2.8e12 identifiers, so a repeat among 200 evenly drawn ones
// has a chance of roughly 7 in a billion. A failure here points to the generator rather than to
// bad luck.
TEST(RandomId, AlphabetLengthAndSpread) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = random_id(8);
    ASSERT_EQ(id.size(), 8u);
    for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(random_id(10).size(), 10u);
  EXPECT_NE(random_u64(), random_u64());
}

TEST(RandomId, SipHash13MatchesReferenceValues) {
  // SipHash-1-3 under the zero key, as computed by CPython's bytes hash
  // with PYTHONHASHSEED=0.
  EXPECT_EQ(siphash13_u64(0, 0, 0), 13646096770106105413ull);
  // The word is the bytes 00 to 07 in little-endian order. Unlike the all-zero word above, it
  // gives a different hash if its bytes are taken in the wrong order.
  EXPECT_EQ(siphash13_u64(0, 0, 0x0706050403020100ull), 16921169381604339434ull);
}


// A collaborator's value as deep as the CRDT library takes reaches a reader
// whole: converted, copied, written and freed without recursion (each of
// them recursing would exhaust the thread's stack at this depth).
TEST(Values, DeepValuesConvertAndWriteWithoutRecursion) {
  // Arrays and objects each get a pass, and the values of one pass are destroyed before the next
  // begins, so freeing is exercised for both shapes.
  for (const bool arrays : {true, false}) {
    const ycrdt::Any any = test::nested_any(ycrdt::kMaxAnyDepth, arrays);
    const json::Value v = any_to_json(any);
    const json::Value copy = v;
    // Writing the copy instead of v shows that the copy is complete at full depth.
    const std::string text = W(copy);
    const std::string open = arrays ? "[" : "{\"k\":";
    const std::string close = arrays ? "]" : "}";
    std::string expected;
    for (std::size_t i = 0; i < ycrdt::kMaxAnyDepth; ++i) expected += open;
    expected += "7";
    for (std::size_t i = 0; i < ycrdt::kMaxAnyDepth; ++i) expected += close;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both operands on failure, and
    // their length grows with kMaxAnyDepth.
    EXPECT_TRUE(text == expected);
    // Back to a plain value, and both display texts.
    EXPECT_TRUE(json_to_any(v) == any);
    auto nested_text = [&](const std::string& opening, const std::string& closing) {
      std::string out;
      for (std::size_t i = 0; i < ycrdt::kMaxAnyDepth; ++i) out += opening;
      out += "7";
      for (std::size_t i = 0; i < ycrdt::kMaxAnyDepth; ++i) out += closing;
      return out;
    };
    // The display texts differ from the written JSON at this nesting by the space after each
    // colon, and render_value_text also by its single quotes.
    EXPECT_TRUE(json_text(v) == (arrays ? nested_text("[", "]") : nested_text("{\"k\": ", "}")));
    EXPECT_TRUE(render_value_text(v) == (arrays ? nested_text("[", "]") : nested_text("{'k': ", "}")));
  }
}

// The deep values above have one child per level, so they show no commas. Here siblings follow a
// closed container, as {} follows [], and the separator must resume at the outer level; empty
// containers print with no space inside.
TEST(Values, DisplayTextsLayOutSiblingsAndNesting) {
  const json::Value v = J(R"({"a":[1,[],{},[2,{"b":null}]],"c":{"d":[true,"x"]},"e":{}})");
  EXPECT_EQ(json_text(v), R"({"a": [1, [], {}, [2, {"b": null}]], "c": {"d": [true, "x"]}, "e": {}})");
  EXPECT_EQ(render_value_text(v), R"({'a': [1, [], {}, [2, {'b': None}]], 'c': {'d': [True, 'x']}, 'e': {}})");
  EXPECT_EQ(render_value_text(J("[]")), "[]");
  EXPECT_EQ(render_value_text(J("\"s\"")), "'s'");
}

}  // namespace
}  // namespace qm::surfaces
