// Any values: JSON text as JSON.stringify writes it, JSON parsing that keeps
// integers and reals apart, and the lib0 binary encoding in both directions.
#include <gtest/gtest.h>

#include "ycrdt/any.hpp"
#include "ycrdt/encoding.hpp"
#include "hex.hpp"

using ycrdt::Any;
using ycrdt::AnyArray;
using ycrdt::AnyObject;

namespace {

using ycrdt::testing::hex;

TEST(AnyTest, JsNumberToString) {
  struct Case {
    double v;
    const char* s;
  } cases[] = {{0.0, "0"},     {-0.0, "0"},       {1.5, "1.5"},          {1e21, "1e+21"},
               {1e20, "100000000000000000000"}, {0.000001, "0.000001"}, {1e-7, "1e-7"},
               {-123.456, "-123.456"},          {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(ycrdt::js_number_to_string(c.v), c.s) << c.s;
}

TEST(AnyTest, JsonRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":1,"a":[true,null,1.5,"x\n"]})", R"({"b":1,"a":[true,null,1.5,"x\n"]})"},
      {R"({"b":1,"2":2,"1":3})", R"({"1":3,"2":2,"b":1})"},
      {R"(  "\u00e9\ud83d\ude00" )", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"1.0", "1"},
      {"1e400", "null"},
  };
  for (const auto& c : cases) {
    Any v;
    ASSERT_TRUE(Any::from_json(c.in, v)) << c.in;
    EXPECT_EQ(v.to_json(), c.out);
  }
  Any v;
  EXPECT_TRUE(Any::from_json("12", v));
  EXPECT_EQ(v.kind(), Any::Kind::Integer);
  EXPECT_TRUE(Any::from_json("12.0", v));
  EXPECT_EQ(v.kind(), Any::Kind::Real);
  for (const char* bad : {"", "{", "[1,]", "01", "\"\x01\"", "nul", "1 2", "{\"a\"1}"})
    EXPECT_FALSE(Any::from_json(bad, v)) << bad;
}

// Bytes produced by lib0's encoding.writeAny in node (yjs 13.6.33's lib0):
//   writeAny(e, {a: 1, b: 'x', c: [true, null, 1.5, 2 ** 40, 0.1]})
TEST(AnyTest, BinaryEncodingMatchesLib0) {
  Any v(AnyObject{{"a", Any(1)},
                  {"b", Any("x")},
                  {"c", Any(AnyArray{Any(true), Any(nullptr), Any(1.5), Any(std::int64_t(1) << 40), Any(0.1)})}});
  ycrdt::internal::Encoder e;
  e.any(v);
  EXPECT_EQ(hex(e.buf), "760301617d01016277017801637505787e7c3fc000007c538000007b3fb999999999999a");
  ycrdt::internal::Decoder d(e.buf);
  Any back = d.any();
  EXPECT_FALSE(d.failed);
  // 2^40 comes back as a real (float32), the rest unchanged.
  EXPECT_EQ(back.find("c")->as_array()[3].kind(), Any::Kind::Real);
  EXPECT_EQ(back.find("a")->kind(), Any::Kind::Integer);
  ycrdt::internal::Encoder e2;
  e2.any(back);
  EXPECT_EQ(e2.buf, e.buf);
}

TEST(AnyTest, DecoderRejectsHostileBytes) {
  std::vector<std::vector<std::uint8_t>> bad = {
      {}, {0x76, 0x05}, {0x77, 0x10, 'a'}, {0x7b, 1, 2}, {0x10}, {0x7d, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}};
  for (const auto& b : bad) {
    ycrdt::internal::Decoder d(b);
    d.any();
    EXPECT_TRUE(d.failed) << hex(b);
  }
  std::vector<std::uint8_t> deep(100000, 0x75);
  ycrdt::internal::Decoder d(deep);
  d.any();
  EXPECT_TRUE(d.failed);
}

}  // namespace
