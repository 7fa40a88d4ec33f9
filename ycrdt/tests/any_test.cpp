// Any values: JSON text as JSON.stringify writes it, JSON parsing that keeps
// integers and reals apart, and the lib0 binary encoding in both directions.
#include <gtest/gtest.h>

#include "ycrdt/any.hpp"
#include "ycrdt/encoding.hpp"
#include "hex.hpp"
#include "ycrdt/js_values.hpp"

using ycrdt::Any;
using ycrdt::AnyArray;
using ycrdt::AnyObject;
using ycrdt::kMaxAnyDepth;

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
// JavaScript writes the whole number 2^40 as a float; it is the integer a
// JavaScript writer meant, and reads back as one.
TEST(AnyTest, BinaryEncodingMatchesLib0) {
  const auto value = [](Any big) {
    return Any(AnyObject{{"a", Any(1)},
                         {"b", Any("x")},
                         {"c", Any(AnyArray{Any(true), Any(nullptr), Any(1.5), std::move(big), Any(0.1)})}});
  };
  const std::string lib0 = "760301617d01016277017801637505787e7c3fc000007c538000007b3fb999999999999a";
  ycrdt::internal::Encoder e;
  e.any(value(Any(double(std::int64_t(1) << 40))));
  EXPECT_EQ(hex(e.buf), lib0);
  ycrdt::internal::Decoder d(e.buf);
  Any back = d.any();
  EXPECT_FALSE(d.failed);
  EXPECT_EQ(back, value(Any(std::int64_t(1) << 40)));
  EXPECT_EQ(back.find("a")->kind(), Any::Kind::Integer);
}

// Numbers keep their character through the wire. Our integers go as
// varints while JavaScript holds them safely (the bytes of lib0's
// writeVarInt, which readAny reads as a plain number), beyond 2^53 as
// bigints; 2^53 itself goes as JavaScript writes it. Reals go as floats. A
// float holding a whole number from 2^31 to 2^53 in magnitude is how
// JavaScript writes an integer of that size, so it reads as an integer; a
// smaller whole float, or one beyond 2^53, is a real. BigInts stay BigInts,
// however small.
TEST(AnyTest, NumbersKeepTheirCharacterThroughTheWire) {
  constexpr std::int64_t two53 = std::int64_t(1) << 53;
  const struct {
    Any value;
    const char* bytes;
    Any back;
  } cases[] = {
      {Any(2147483647), "7dbfffffff0f", Any(2147483647)},
      {Any(std::int64_t(2147483648)), "7d8080808010", Any(std::int64_t(2147483648))},
      {Any(std::int64_t(-2147483648)), "7dc080808010", Any(std::int64_t(-2147483648))},
      {Any(std::int64_t(1797463484836)), "7da4a6e192d068", Any(std::int64_t(1797463484836))},
      {Any(two53 - 1), "7dbfffffffffffff1f", Any(two53 - 1)},
      {Any(1 - two53), "7dffffffffffffff1f", Any(1 - two53)},
      {Any(two53), "7c5a000000", Any(two53)},
      {Any(-two53), "7cda000000", Any(-two53)},
      // Beyond 2^53 only a BigInt holds it: written as one, read as one.
      {Any(two53 + 1), "7a0020000000000001", Any::bigint(two53 + 1)},
      // Floats as JavaScript writes them.
      {Any(1797463484836.0), "7b427a2812c29a4000", Any(std::int64_t(1797463484836))},
      {Any(3000000000.0), "7c4f32d05e", Any(std::int64_t(3000000000))},
      {Any(2147483648.0), "7c4f000000", Any(std::int64_t(2147483648))},
      {Any(-2147483648.0), "7ccf000000", Any(std::int64_t(-2147483648))},
      {Any(9007199254740990.0), "7b433ffffffffffffe", Any(std::int64_t(9007199254740990))},
      {Any(2147483647.0), "7b41dfffffffc00000", Any(2147483647.0)},
      {Any(3.0), "7c40400000", Any(3.0)},
      {Any(2147483648.5), "7b41e0000000100000", Any(2147483648.5)},
      {Any(9007199254740994.0), "7b4340000000000001", Any(9007199254740994.0)},
      {Any(1e300), "7b7e37e43c8800759c", Any(1e300)},
      {Any(-0.0), "7d40", Any(-0.0)},
      // BigInts.
      {Any::bigint(5), "7a0000000000000005", Any::bigint(5)},
      {Any::bigint(-1), "7affffffffffffffff", Any::bigint(-1)},
      {Any::bigint(two53 + 1), "7a0020000000000001", Any::bigint(two53 + 1)},
  };
  for (const auto& c : cases) {
    ycrdt::internal::Encoder e;
    e.any(c.value);
    EXPECT_EQ(hex(e.buf), c.bytes) << c.value.to_json();
    ycrdt::internal::Decoder d(e.buf);
    const Any back = d.any();
    EXPECT_FALSE(d.failed) << c.bytes;
    EXPECT_EQ(back.kind(), c.back.kind()) << c.bytes;
    EXPECT_EQ(back.is_bigint(), c.back.is_bigint()) << c.bytes;
    EXPECT_EQ(back, c.back) << c.bytes;
  }
}

TEST(AnyTest, BigIntIsAnIntegerOfItsOwnCharacter) {
  const Any big = Any::bigint(5);
  EXPECT_EQ(big.kind(), Any::Kind::Integer);
  EXPECT_EQ(big.as_integer(), 5);
  EXPECT_EQ(big.to_json(), "5");
  EXPECT_NE(big, Any(5));
  // Copies, also nested ones, keep it.
  const Any nested(AnyObject{{"n", Any(AnyArray{big})}});
  const Any copy = nested;
  EXPECT_TRUE(copy.find("n")->as_array()[0].is_bigint());
  EXPECT_EQ(copy, nested);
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


// A value `depth` levels deep: arrays, objects, or both in turn, around a
// string at the bottom.
Any nested(std::size_t depth, int shape) {
  Any v("x");
  for (std::size_t i = 0; i < depth; i++) {
    if (shape == 0 || (shape == 2 && i % 2)) {
      AnyArray a;
      a.push_back(Any(std::int64_t(i)));
      a.push_back(std::move(v));
      v = Any(std::move(a));
    } else {
      AnyObject o;
      o.emplace_back("k", std::move(v));
      v = Any(std::move(o));
    }
  }
  return v;
}

// Peers write values thousands of levels deep; every walk over them keeps
// its own stack (a recursive one would exhaust the thread's stack here).
TEST(AnyTest, DeepValuesRoundTripWithoutRecursion) {
  for (std::size_t depth : {std::size_t(512), std::size_t(5000), kMaxAnyDepth}) {
    for (int shape : {0, 1, 2}) {
      // At the limit, arrays and objects in turn stand for both.
      if (depth == kMaxAnyDepth && shape != 2) continue;
      SCOPED_TRACE(testing::Message() << "depth " << depth << " shape " << shape);
      Any v = nested(depth, shape);
      ycrdt::internal::Encoder e;
      e.any(v);
      ycrdt::internal::Decoder d(e.buf);
      Any back = d.any();
      ASSERT_FALSE(d.failed);
      EXPECT_EQ(d.pos, e.buf.size());
      EXPECT_TRUE(back == v);
      Any copy = back;
      EXPECT_TRUE(copy == v);
      std::string text = v.to_json();
      Any parsed;
      ASSERT_TRUE(Any::from_json(text, parsed));
      EXPECT_TRUE(parsed == v);
      if (shape == 0) {
        std::string joined;
        for (std::size_t i = depth; i-- > 0;) joined += std::to_string(i) + ",";
        EXPECT_EQ(ycrdt::internal::js_string_of(v), joined + "x");
      }
      // One difference at the bottom is seen.
      if (depth == 5000) {
        EXPECT_FALSE(v == nested(depth + 1, shape));
      }
    }
  }
}

TEST(AnyTest, DecodersRefuseValuesPastTheDepthLimit) {
  Any v = nested(kMaxAnyDepth + 1, 0);
  ycrdt::internal::Encoder e;
  e.any(v);
  ycrdt::internal::Decoder d(e.buf);
  d.any();
  EXPECT_TRUE(d.failed);
  Any parsed;
  EXPECT_FALSE(Any::from_json(v.to_json(), parsed));
}

}  // namespace
