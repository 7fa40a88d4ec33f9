// Number grammar, range-checked conversions and double layouts.
#include "qm/json/number.hpp"
#include "qm/json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qm::json;

// The check concerns form alone, so a 30-digit integer passes although no 64-bit type holds it.
TEST(NumberText, Grammar) {
  for (const char* ok : {"0", "-0", "1", "10", "1.5", "-1.5e10", "1E+2", "1e-2", "0.0", "123456789012345678901234567890"})
    EXPECT_TRUE(is_number_text(ok)) << ok;
  for (const char* bad : {"", "-", "01", "1.", ".5", "+1", "1e", "1e+", "0x10", "inf", "NaN", "1 ", " 1", "--1", "1.5.2"})
    EXPECT_FALSE(is_number_text(bad)) << bad;
  // Looser than the grammar on leading zeros: "007" passes here, while "01" is no number text
  // above.
  EXPECT_TRUE(is_plain_unsigned("007"));
  EXPECT_FALSE(is_plain_unsigned(""));
  EXPECT_FALSE(is_plain_unsigned("-1"));
  EXPECT_FALSE(is_plain_unsigned("1.0"));
}

// The written form decides, not the value: "1.0" and "1e2" are whole numbers yet give not_integer,
// and "-0" counts as negative. The limit is tried on both sides, at 2^64-1 and 2^64.
TEST(NumberText, ToU64) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
    NumberError error;
  } cases[] = {
      {"0", true, 0, {}},
      {"18446744073709551615", true, 18446744073709551615ull, {}},
      {"18446744073709551616", false, 0, NumberError::overflow},
      {"99999999999999999999999", false, 0, NumberError::overflow},
      {"-1", false, 0, NumberError::negative},
      {"-0", false, 0, NumberError::negative},
      {"1.0", false, 0, NumberError::not_integer},
      {"1e2", false, 0, NumberError::not_integer},
      {"x", false, 0, NumberError::syntax},
      {"", false, 0, NumberError::syntax},
  };
  for (const auto& c : cases) {
    auto r = number_to_u64(c.text);
    // Must be an ASSERT: it leaves the test on a mismatch, before *r or r.error() is read from a
    // result that holds the other one.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(*r, c.value) << c.text;
    else EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(NumberText, ToI64) {
  // The minimum's magnitude is one more than the maximum, so it cannot be read as a positive int64
  // and then negated.
  EXPECT_EQ(*number_to_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*number_to_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(number_to_i64("9223372036854775808").error(), NumberError::overflow);
  EXPECT_EQ(number_to_i64("-9223372036854775809").error(), NumberError::overflow);
  // Zero with a minus is fine here, whereas number_to_u64 reports it as negative.
  EXPECT_EQ(*number_to_i64("-0"), 0);
  EXPECT_EQ(number_to_i64("-1.5").error(), NumberError::not_integer);
  EXPECT_EQ(number_to_i64("-").error(), NumberError::syntax);
}

TEST(NumberText, ToDoubleRange) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*number_to_double("1.5"), 1.5);
  // The text lies nearer to the smallest subnormal, about 4.94e-324, than to zero, so it rounds up
  // instead of underflowing.
  EXPECT_EQ(*number_to_double("4e-324"), 5e-324);  // smallest subnormal still reads
  EXPECT_EQ(number_to_double("1e400").error(), NumberError::overflow);
  EXPECT_EQ(number_to_double("-1e400").error(), NumberError::overflow);
  // Digits and exponent count together: this is 1e325, and 100000e-330 below is 1e-325, which
  // would round to zero.
  EXPECT_EQ(number_to_double("0.00001e330").error(), NumberError::overflow);
  EXPECT_EQ(number_to_double("1e-400").error(), NumberError::underflow);
  EXPECT_EQ(number_to_double("100000e-330").error(), NumberError::underflow);
  // The exponent itself overflows a 64-bit integer, and must still be reported as underflow, not
  // as a syntax error.
  EXPECT_EQ(number_to_double("1e-99999999999999999999999").error(), NumberError::underflow);
  EXPECT_EQ(*number_to_double("1e400", DoubleRange::saturate), inf);
  EXPECT_EQ(*number_to_double("-1e400", DoubleRange::saturate), -inf);
  auto z = *number_to_double("-1e-400", DoubleRange::saturate);
  EXPECT_EQ(z, 0.0);
  // Needed because -0.0 == 0.0 holds, so the comparison above cannot see a lost sign.
  EXPECT_TRUE(std::signbit(z));
  EXPECT_EQ(*number_to_double("0e99999"), 0.0);  // zero is never out of range
  // strtod would take both this and the hexadecimal form, but JSON's grammar has neither.
  EXPECT_EQ(number_to_double("inf").error(), NumberError::syntax);
  EXPECT_EQ(number_to_double("0x1p3").error(), NumberError::syntax);
}

// The rows sit around the switch to an exponent: ecmascript still writes 1e20 in full and changes
// at 1e21, python_repr changes at 1e16; for small values 0.00001 is "0.00001" in one and "1e-05"
// in the other. Only python_repr keeps ".0", the sign of zero and a two-digit exponent.
TEST(DoubleFormat, Layouts) {
  struct Case {
    double value;
    const char* ecmascript;
    const char* python;
  } cases[] = {
      {0.0, "0", "0.0"},
      {-0.0, "0", "-0.0"},
      {1.0, "1", "1.0"},
      {-1.5, "-1.5", "-1.5"},
      {0.1, "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {100.0, "100", "100.0"},
      {1e16, "10000000000000000", "1e+16"},
      {1234567890123456.0, "1234567890123456", "1234567890123456.0"},
      {1e21, "1e+21", "1e+21"},
      {1e20, "100000000000000000000", "1e+20"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {1e-7, "1e-7", "1e-07"},
      {1.5e-7, "1.5e-7", "1.5e-07"},
      {123e-20, "1.23e-18", "1.23e-18"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "Infinity", "inf"},
      {-std::numeric_limits<double>::infinity(), "-Infinity", "-inf"},
      {std::nan(""), "NaN", "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value, DoubleLayout::ecmascript), c.ecmascript);
    EXPECT_EQ(format_double(c.value, DoubleLayout::python_repr), c.python);
  }
}

TEST(DoubleFormat, RoundTrips) {
  // 9007199254740993 is 2^53+1, which no double holds; the literal is already rounded to
  // 9007199254740992 before it is formatted.
  for (double d : {0.1, 1.0 / 3, 2.0 / 3e-200, 123456.789e100, 9007199254740993.0, 4.35, 1e23}) {
    for (auto layout : {DoubleLayout::ecmascript, DoubleLayout::python_repr}) {
      const std::string t = format_double(d, layout);
      ASSERT_TRUE(is_number_text(t)) << t;
      // Exact equality is intended: the text must read back as the very same double.
      EXPECT_EQ(*number_to_double(t), d) << t;
    }
  }
}

TEST(NumberBuild, FromIntegersAndDoubles) {
  EXPECT_EQ(Number::from_i64(-42).text, "-42");
  EXPECT_EQ(Number::from_u64(18446744073709551615ull).text, "18446744073709551615");
  EXPECT_EQ(Number::from_double(2.5)->text, "2.5");
  EXPECT_EQ(Number::from_double(2.0, DoubleLayout::python_repr)->text, "2.0");
  // format_double has text for NaN and infinity, but neither is a JSON number, so the optional
  // comes back empty.
  EXPECT_FALSE(Number::from_double(std::nan("")));
  EXPECT_FALSE(Number::from_double(std::numeric_limits<double>::infinity()));
}
