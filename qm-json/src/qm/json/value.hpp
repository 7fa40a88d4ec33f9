// The JSON value of the whole daemon. Numbers keep the exact text they were
// read or built with ("1", "1.0", "-0" and "1e2" stay distinct and are written
// back unchanged); objects keep their keys in ascending byte order, which is
// the order the compact writer emits. Strings must hold valid UTF-8: the
// reader guarantees it, code that builds values is responsible for it.
#pragma once

#include "qm/json/number.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qm::json {

// A JSON number as its text. Build it from a reader or with the from_*
// helpers; `text` always follows the JSON number grammar.
struct Number {
  std::string text;

  static Number from_i64(std::int64_t v);
  static Number from_u64(std::uint64_t v);
  // Shortest round-trip text in the chosen layout; none for NaN and
  // infinities, which JSON cannot hold.
  static std::optional<Number> from_double(double v, DoubleLayout layout = DoubleLayout::ecmascript);

  NumberResult<std::uint64_t> to_u64() const { return number_to_u64(text); }
  NumberResult<std::int64_t> to_i64() const { return number_to_i64(text); }
  NumberResult<double> to_double(DoubleRange range = DoubleRange::strict) const {
    return number_to_double(text, range);
  }
  // Digits only, e.g. "2" but not "2.0", "-2" or "2e0".
  bool is_plain_unsigned() const { return json::is_plain_unsigned(text); }

  friend bool operator==(const Number&, const Number&) = default;
};

class Value;
using Array = std::vector<Value>;
// std::less<std::string> compares through char_traits<char>, which orders
// bytes as unsigned char: the map's order is the byte order of UTF-8 keys.
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind { null, boolean, number, string, array, object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(Number n) : data_(std::move(n)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I v) : data_(std::is_signed_v<I> ? Number::from_i64(static_cast<std::int64_t>(v))
                                         : Number::from_u64(static_cast<std::uint64_t>(v))) {}
  // Shortest ECMAScript text; NaN and infinities become null (as
  // JSON.stringify does).
  Value(double v);
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  // Values built from a collaborator's document can nest many thousands of
  // levels: copy, comparison and destruction keep a stack of their own,
  // never recurse.
  Value(const Value& o);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Pointer to the held alternative, or nullptr when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const Number* as_number() const { return std::get_if<Number>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  std::string* as_string() { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }

  // A number whose text is digits only and fits (e.g. "7", not "7.0" or "-7").
  std::optional<std::uint64_t> as_u64() const;
  // A number written as an optional minus and digits that fits.
  std::optional<std::int64_t> as_i64() const;
  // Any number, saturating to +/-infinity or +/-0 when out of range.
  std::optional<double> as_double() const;

  // Member `key` of an object; nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Shorthand: the member's string, or nullptr when absent or not a string.
  const std::string* find_string(std::string_view key) const;

  // Sets member `key` (replacing an existing one). A value that is not an
  // object (null included) first becomes an empty object.
  Value& set(std::string key, Value v);
  // Appends to an array; a value that is not an array first becomes an empty one.
  Value& push_back(Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

// Truthiness as a dynamically typed peer reads a client's value: null,
// false, a number reading as zero (0, -0, 0.0, 0e5, 1e-400) and an empty
// string, array or object are falsy; everything else is truthy, a number too
// large for a double (read as infinity) included. The whiteboard's records
// follow another rule (surfaces' `record_truthy`).
bool is_truthy(const Value& value);
inline bool is_truthy(const Value* value) { return value != nullptr && is_truthy(*value); }

}  // namespace qm::json
