// Building and inspecting values.
#include "qm/json/value.hpp"
#include "qm/json/write.hpp"
#include "qm/json/read.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace qm::json;

// Checks the JSON value type from building through parsing, lookup, comparison, copying and
// writing. Most cases start from a JSON literal, parse it and ask the resulting value questions;
// the builders start from an empty value and compare the written text. The results of parse are
// dereferenced without a check, so a literal added here must be valid JSON. Each test makes its
// own values, so they can run in any order.
TEST(Value, BuildAndWrite) {
  Value v;
  EXPECT_TRUE(v.is_null());
  v.set("n", 5);
  v.set("u", std::uint64_t{18446744073709551615ull});
  v.set("neg", -3);
  v.set("d", 0.5);
  v.set("nan", std::nan(""));
  v.set("s", "text");
  v.set("b", false);
  v.set("a", Value::array()).push_back(1);
  v.set("n", 6);  // replaces
  EXPECT_EQ(write(v), "{\"a\":[1],\"b\":false,\"d\":0.5,\"n\":6,\"nan\":null,\"neg\":-3,\"s\":\"text\",\"u\":18446744073709551615}");
}

TEST(Value, Accessors) {
  auto v = *parse(R"({"s":"x","u":7,"f":7.0,"neg":-7,"big":1e400,"o":{"k":null}})");
  ASSERT_NE(v.find_string("s"), nullptr);
  EXPECT_EQ(*v.find_string("s"), "x");
  // "u" exists but holds a number: the typed lookup answers null for a wrong kind just as it does
  // for an absent key.
  EXPECT_EQ(v.find_string("u"), nullptr);
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(v.find("u")->as_u64(), 7u);
  EXPECT_EQ(v.find("f")->as_u64(), std::nullopt);  // "7.0" is not a plain unsigned integer
  EXPECT_EQ(v.find("neg")->as_u64(), std::nullopt);
  EXPECT_EQ(v.find("neg")->as_i64(), -7);
  EXPECT_EQ(v.find("f")->as_double(), 7.0);
  // 1e400 is beyond the largest double, about 1.8e308, yet the conversion still yields a value,
  // namely infinity, rather than none.
  EXPECT_TRUE(std::isinf(*v.find("big")->as_double()));
  EXPECT_TRUE(v.find("o")->find("k")->is_null());
  EXPECT_EQ(v.find("s")->find("k"), nullptr);  // find on a non-object
  // The number keeps the text it was written with. That is why 7.0 converts to a double but not to
  // an unsigned integer.
  EXPECT_EQ(v.find("f")->as_number()->text, "7.0");
  EXPECT_NE(*parse("1.0"), *parse("1"));  // numbers compare by text
  EXPECT_EQ(*parse("[1,{\"a\":\"b\"}]"), Value(Array{1, Object{{"a", "b"}}}));
}

TEST(Result, HoldsStringValues) {
  // Result<std::string> must be buildable from a plain string and from an Error.
  auto make = [](bool ok) -> Result<std::string> {
    if (ok) return std::string("v");
    return Error{"bad", 3};
  };
  EXPECT_EQ(*make(true), "v");
  EXPECT_EQ(make(false).error().offset, 3u);
}

TEST(Value, EqualityComparesKindsKeysAndNumberTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"[1,{\"a\":[true,null,\"s\"]}]", "[1,{\"a\":[true,null,\"s\"]}]", true},
      {"{}", "{}", true},
      {"[[]]", "[[]]", true},
      {"[[]]", "[{}]", false},
      {"[[]]", "[[0]]", false},
      {"[[0]]", "[[]]", false},
      {"{\"a\":1}", "{\"b\":1}", false},
      {"{\"a\":1}", "{\"a\":1,\"b\":1}", false},
      {"{\"a\":[1]}", "{\"a\":[1.0]}", false},
      {"[1,2]", "[2,1]", false},
      {"[\"1\"]", "[1]", false},
  };
  for (const Case& c : cases) {
    // Each pair is compared both ways round, so a container that is a prefix of the other, such as
    // {"a":1} against {"a":1,"b":1}, must differ whichever side is shorter.
    EXPECT_EQ(*parse(c.a) == *parse(c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(*parse(c.b) == *parse(c.a), c.equal) << c.b << " vs " << c.a;
  }
}

// Values built from a collaborator's document nest far deeper than any
// reader allows: copying, comparing, writing and freeing them must not
// recurse.
TEST(Value, DeepValuesCopyWriteAndFreeWithoutRecursion) {
  constexpr std::size_t depth = 200000;
  auto nested = [](bool arrays, Value bottom) {
    Value v = std::move(bottom);
    // Each pass moves the value so far into a new container and makes that the current one.
    // Copying instead of moving would repeat the whole nesting on each of the 200000 passes.
    for (std::size_t i = 0; i < depth; ++i) {
      Value outer = arrays ? Value::array() : Value::object();
      if (arrays)
        outer.push_back(std::move(v));
      else
        outer.set("k", std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  for (const bool arrays : {true, false}) {
    const Value v = nested(arrays, Value(1));
    Value copy = v;
    EXPECT_TRUE(copy.is_array() == arrays);
    EXPECT_TRUE(copy == v);
    EXPECT_FALSE(copy == nested(arrays, Value(2)));  // one difference at the bottom is seen
    const std::string text = write(copy);
    // An array level writes 2 bytes, the brackets; an object level writes 6, the five of {"k": and
    // the closing brace. The innermost 1 adds one more, so the sizes are 400001 and 1200001.
    EXPECT_EQ(text.size(), depth * (arrays ? 2 : 6) + 1);
    EXPECT_EQ(text.substr(0, 2), arrays ? "[[" : "{\"");
    copy = Value(nullptr);  // the copy's nesting freed here, the original's at the end
  }
}

// Numbers are judged by value, not by spelling: 0e5 is zero, 1e-400 is too small for a double and
// counts as zero, while 1e400 overflows to infinity and is truthy. Strings and containers are
// judged by emptiness alone, so a single space and [0] are truthy.
TEST(Truthiness, FollowsTheDynamicPeer) {
  struct Case {
    const char* value;
    bool truthy;
  } cases[] = {
      {"null", false}, {"false", false},  {"0", false},      {"0.0", false},   {"-0", false},
      {"0e5", false},  {"1e-400", false}, {"\"\"", false},   {"[]", false},    {"{}", false},
      {"true", true},  {"0.1", true},     {"1e400", true},   {"\" \"", true},  {"[0]", true},
      {"{\"a\":0}", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_truthy(*parse(c.value)), c.truthy) << c.value;
}
