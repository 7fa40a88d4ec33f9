// JSON number texts: the grammar check, conversions to u64/i64/double that
// report overflow and underflow explicitly (std::from_chars leaves its output
// untouched on a range error, so every caller must not rely on it), and the
// shortest round-trip formatting of doubles in the layouts callers need.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::json {

// Why a number text could not be converted.
enum class NumberError {
  syntax,        // not a JSON number at all
  not_integer,   // has a fraction or an exponent (integer conversions only)
  negative,      // has a minus sign (unsigned conversion only)
  overflow,      // magnitude too large for the target type
  underflow,     // non-zero but too small for a double (strict policy only)
};

template <class T>
using NumberResult = boost::system::result<T, NumberError>;

// Short English text for a NumberError ("number out of range", ...).
const char* describe(NumberError e);

[[noreturn]] void throw_exception_from_error(NumberError const& e, boost::source_location const& loc);

// True when `text` follows the JSON number grammar exactly:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_text(std::string_view text);

// True when `text` is one or more ASCII digits and nothing else (no sign,
// fraction or exponent). Leading zeros are allowed here; the JSON reader never
// produces them.
bool is_plain_unsigned(std::string_view text);

// Digits only (see is_plain_unsigned; JSON texts such as "0" or "42"), at most
// 2^64 - 1. "-0", "1.0" and "1e2" are refused.
NumberResult<std::uint64_t> number_to_u64(std::string_view text);

// An optional minus and digits, within [-2^63, 2^63 - 1]. "-0" gives 0.
NumberResult<std::int64_t> number_to_i64(std::string_view text);

// What to do with a JSON number whose value a double cannot hold.
enum class DoubleRange {
  strict,    // overflow -> NumberError::overflow, non-zero underflow -> NumberError::underflow
  saturate,  // overflow -> +/-infinity, underflow -> +/-0.0 (what JavaScript and Python do)
};

// Any JSON number text to the nearest double.
NumberResult<double> number_to_double(std::string_view text, DoubleRange range = DoubleRange::strict);

// The shortest decimal that reads back as the same double: the value is
// 0.DIGITS x 10^point, so 1.5 is {digits "15", point 1} and 0.001 is
// {digits "1", point -2}. Zero is {digits "0", point 1}.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// Only for finite values.
ShortestDecimal shortest_decimal(double value);

enum class DoubleLayout {
  // Number.prototype.toString: "1", "1.5", "1e+21", "1.5e-7", "0.000001",
  // "-0" written as "0", "NaN", "Infinity", "-Infinity".
  ecmascript,
  // Python's float repr: "1.0", "1.5", "1e+16", "1.5e-05", "0.0001", "-0.0",
  // "nan", "inf", "-inf".
  python_repr,
};

// Shortest round-trip text of `value` in the chosen layout.
std::string format_double(double value, DoubleLayout layout);

}  // namespace qm::json
