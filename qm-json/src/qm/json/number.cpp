// Number grammar, range-checked conversions and shortest double layouts.
#include "qm/json/number.hpp"

#include <boost/throw_exception.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace qm::json {
namespace {

// Works on plain char without a locale or a table lookup, so bytes of 0x80 and above simply
// compare as non-digits even where char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal exponent of the leading non-zero digit of a valid number text, so
// that the magnitude lies in [10^e, 10^(e+1)). Saturates instead of
// overflowing on absurd exponents. Only called for texts from_chars refused
// as out of range, which are never zero.
std::int64_t leading_exponent(std::string_view text) {
  // Traces: "123.4e5" has three integer digits, so e is 2, and the exponent makes it 7.
  // "0.0012e-400" has two zeros after the point, so e is -3 and the result is -403.
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::int64_t e = -1;  // exponent of the first significant digit
  bool seen = false;
  std::int64_t int_digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    // Leading zeros do not count, but zeros after the first non-zero digit do: "100" gives three
    // digits and e = 2.
    if (seen || text[i] != '0') {
      seen = true;
      ++int_digits;
    }
    ++i;
  }
  if (seen) {
    e = int_digits - 1;
  } else if (i < text.size() && text[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    while (i < text.size() && text[i] == '0') {
      ++zeros;
      ++i;
    }
    // The first digit after the point stands for 10^-1, and each zero before the significant one
    // moves it one place further down.
    e = -(zeros + 1);
  }
  while (i < text.size() && (is_digit(text[i]) || text[i] == '.')) ++i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    // A digit is taken in only while x is below 2^40, so x stays under about 1.1e13. Neither x *
    // 10 nor the later sum with e can overflow, and the sign of the result survives for exponents
    // of any length.
    constexpr std::int64_t cap = std::int64_t{1} << 40;
    std::int64_t x = 0;
    while (i < text.size() && is_digit(text[i])) {
      if (x < cap) x = x * 10 + (text[i] - '0');
      ++i;
    }
    e += neg ? -x : x;
  }
  return e;
}

}  // namespace

// The switch has no default, so compilers can warn when a new enumerator lacks a text; the final
// return covers values outside the enumeration.
const char* describe(NumberError e) {
  switch (e) {
    case NumberError::syntax: return "not a number";
    case NumberError::not_integer: return "not an integer";
    case NumberError::negative: return "negative number";
    case NumberError::overflow: return "number out of range";
    case NumberError::underflow: return "number too small to represent";
  }
  return "bad number";
}

// Must stay in the namespace of NumberError: boost::system::result finds it by argument-dependent
// lookup when value() is called on an error.
void throw_exception_from_error(NumberError const& e, boost::source_location const& loc) {
  boost::throw_with_location(std::range_error(describe(e)), loc);
}

// Walks the grammar once from left to right with i as the cursor, and accepts only if the cursor
// ends at the end. That last test refuses "01": the zero is taken alone, and the 1 is left over.
bool is_number_text(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && is_digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  return i == n;
}

bool is_plain_unsigned(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

NumberResult<std::uint64_t> number_to_u64(std::string_view text) {
  // The slow checks run only to pick the reason: "abc" is syntax, "-5" and "-0" are negative,
  // "1.0", "1e2" and "-1.5" are not_integer. front() is valid here because an empty text has
  // already failed the grammar check.
  if (!is_plain_unsigned(text)) {
    if (!is_number_text(text)) return NumberError::syntax;
    if (text.front() == '-' && is_plain_unsigned(text.substr(1))) return NumberError::negative;
    return NumberError::not_integer;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The digits are already verified, so 18446744073709551616 (2^64) ends here as overflow rather
  // than being mistaken for bad syntax.
  if (ec == std::errc::result_out_of_range) return NumberError::overflow;
  if (ec != std::errc{} || ptr != text.data() + text.size()) return NumberError::syntax;
  return v;
}

NumberResult<std::int64_t> number_to_i64(std::string_view text) {
  const bool neg = !text.empty() && text.front() == '-';
  // Only the part after the minus is tested, so a lone "-" leaves an empty text, fails both checks
  // and is reported as syntax.
  if (!is_plain_unsigned(neg ? text.substr(1) : text)) {
    if (!is_number_text(text)) return NumberError::syntax;
    return NumberError::not_integer;
  }
  std::int64_t v = 0;
  // The sign is parsed together with the digits. Converting the magnitude first would refuse
  // -9223372036854775808, whose positive counterpart does not fit.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return NumberError::overflow;
  if (ec != std::errc{} || ptr != text.data() + text.size()) return NumberError::syntax;
  return v;
}

NumberResult<double> number_to_double(std::string_view text, DoubleRange range) {
  // The grammar check comes first: from_chars would also take "inf", "nan"
  // and forms JSON forbids.
  if (!is_number_text(text)) return NumberError::syntax;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  const bool neg = text.front() == '-';
  if (ec == std::errc::result_out_of_range) {
    // The output was left untouched: decide from the text which way it fell.
    const bool overflow = leading_exponent(text) >= 0;
    // "1e400" has leading exponent 400 and counts as overflow; "-1e-400" has -400 and counts as
    // underflow, which becomes -0.0 when saturating. Zero is a safe dividing point because
    // out-of-range values lie far from 1 on either side.
    if (range == DoubleRange::strict) return overflow ? NumberError::overflow : NumberError::underflow;
    if (overflow) return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return neg ? -0.0 : 0.0;
  }
  if (ec != std::errc{} || ptr != text.data() + text.size()) return NumberError::syntax;
  return v;
}

ShortestDecimal shortest_decimal(double value) {
  ShortestDecimal out;
  // signbit also sees the sign of -0.0, which a comparison with zero would lose; each layout then
  // decides whether to show it.
  out.negative = std::signbit(value);
  if (value == 0) {
    out.digits.push_back('0');
    out.point = 1;
    return out;
  }
  char buf[64];
  // Without a precision argument, to_chars writes the fewest digits that read back as the same
  // double. That is at most 17, so the buffer has ample room.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  // s is "d[.ddd]e[+-]XX"
  const std::size_t e_pos = s.find('e');
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (s[i] != '.') out.digits.push_back(s[i]);
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  int exp = 0;
  std::string_view e = s.substr(e_pos + 1);
  const bool eneg = !e.empty() && e.front() == '-';
  // from_chars refuses a leading '+', so the sign is taken off and applied by hand below.
  if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  // Scientific form has one digit before its point while ShortestDecimal has none, hence the 1:
  // "1.5e+00" gives point 1 and "1e-03" gives point -2.
  out.point = (eneg ? -exp : exp) + 1;
  return out;
}

namespace {

// For e = -7 this gives "-7", or "-07" when two digits are asked for; three-digit exponents come
// out the same either way.
std::string exponent_text(int e, bool at_least_two_digits) {
  std::string out(1, e < 0 ? '-' : '+');
  const int a = e < 0 ? -e : e;
  if (at_least_two_digits && a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

// k is the digit count and n the position of the decimal point. 1e20 (k 1, n 21) is padded to 21
// digits, while 1e21 (n 22) turns to exponent form. 0.000001 (n -5) gets five zeros after "0.",
// while 1.5e-7 (n -6) does not.
std::string layout_ecmascript(const ShortestDecimal& d) {
  const int k = static_cast<int>(d.digits.size());
  const int n = d.point;
  std::string out;
  if (d.negative && d.digits != "0") out.push_back('-');
  if (k <= n && n <= 21) {
    out += d.digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(d.digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += d.digits;
  } else {
    out.push_back(d.digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out += exponent_text(n - 1, false);
  }
  return out;
}

std::string layout_python(const ShortestDecimal& d) {
  const int k = static_cast<int>(d.digits.size());
  const int n = d.point;  // Python's decpt
  std::string out;
  if (d.negative) out.push_back('-');
  if (d.digits == "0") {
    out += "0.0";
  } else if (n <= -4 || n > 16) {
    out.push_back(d.digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out += exponent_text(n - 1, true);
  } else if (n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += d.digits;
  } else if (n >= k) {
    out += d.digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

// NaN and the infinities must be handled before shortest_decimal, which looks for an exponent that
// their texts do not have. The sign of a NaN is dropped.
std::string format_double(double value, DoubleLayout layout) {
  if (std::isnan(value)) return layout == DoubleLayout::ecmascript ? "NaN" : "nan";
  if (std::isinf(value)) {
    if (layout == DoubleLayout::ecmascript) return value < 0 ? "-Infinity" : "Infinity";
    return value < 0 ? "-inf" : "inf";
  }
  const ShortestDecimal d = shortest_decimal(value);
  return layout == DoubleLayout::ecmascript ? layout_ecmascript(d) : layout_python(d);
}

}  // namespace qm::json
