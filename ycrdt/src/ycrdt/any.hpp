// Any: the plain value type stored in CRDT documents (map values, array
// elements, format attributes, embeds) and produced by to_json().
//
// Integers and reals are kept apart, because the daemon's JSON layer keeps
// number texts exact and must not turn "1" into "1.0" or back. The binary
// form follows the Yjs "any" encoding (lib0 writeAny/readAny):
//
//   tag 127 undefined, 126 null, 125 varint, 124 float32, 123 float64,
//   122 bigint64, 121 false, 120 true, 119 string, 118 object, 117 array,
//   116 binary.
//
// Number rule (decode):  125 gives Integer and 122 a BigInt (an Integer
//   that remembers it was written as a bigint, so that it is written back
//   as one); 124 and 123 give Real, except a whole number with
//   2^31 <= |x| <= 2^53, which gives Integer: JavaScript writes every
//   integer of that size as a float (only |n| < 2^31 goes as a varint), so
//   such a float is what a JavaScript writer meant as an integer. A whole
//   float below 2^31 was written as a real (3.0 stays 3.0), and beyond 2^53
//   a float holds no exact integer and stays a real.
//   Exception: 125 with the sign bit and magnitude 0 is JavaScript's -0 and
//   decodes to Real -0.0 (so that it re-encodes to the same bytes).
// Number rule (encode):  a BigInt is written 122 whatever its value. An
//   Integer is written 125 when |n| <= 2^53 - 1, so that it reads back as
//   an Integer here and on every other replica, while lib0 and the Rust
//   port read it as an ordinary number; +-2^53 as a float, as JavaScript
//   writes it (our varint decoder, in this and earlier releases, refuses a
//   magnitude past 2^53 - 1), which reads back as an Integer by the rule
//   above; beyond 2^53 as 122 bigint, which JavaScript reads as a BigInt,
//   since no number holds it exactly. A Real is always written as 124 when
//   float32 holds it exactly, else 123, even when it has no fraction (Yjs
//   itself would write an integral JavaScript number as 125; we keep the
//   real-ness visible), except -0.0 which is written 125/0x40 as JavaScript
//   does. Values stored in a document keep the bytes they were decoded
//   from, so a decoded value re-encodes to those bytes whatever it reads
//   as. `integral_real_is_integer` tells which reals every replica reads
//   back as integers; writers that want their own reads to agree with
//   every replica's store those as Integers.
//
// Depth: values nest as deep as a peer can write them (Yjs writes several
// thousand levels); every walk over a value (decoding, encoding, JSON,
// comparison, copy, destruction) keeps its own stack instead of recursing,
// and the decoders refuse values deeper than kMaxAnyDepth.
//
// Objects keep their keys in insertion order, as JavaScript objects do for
// non-index keys; when encoding, keys that are canonical array indices come
// first in ascending numeric order, as JavaScript's Object.keys lists them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ycrdt {

class Any;
// The deepest value the decoders accept: far beyond what Yjs can write or
// read back, and cheap, since no walk recurses.
inline constexpr std::size_t kMaxAnyDepth = 100000;
using AnyArray = std::vector<Any>;
using AnyObject = std::vector<std::pair<std::string, Any>>;
using Binary = std::vector<std::uint8_t>;

class Any {
public:
  enum class Kind : std::uint8_t { Undefined, Null, Bool, Integer, Real, String, Binary, Array, Object };

  Any() = default;  // undefined
  Any(std::nullptr_t) : v_(NullTag{}) {}
  Any(bool b) : v_(b) {}
  Any(int v) : v_(std::int64_t(v)) {}
  Any(std::int64_t v) : v_(v) {}
  // An Integer written as a bigint (tag 122): JavaScript reads it as a
  // BigInt, which does not mix with Numbers, so it stays one.
  static Any bigint(std::int64_t v) {
    Any a;
    a.v_ = BigInt{v};
    return a;
  }
  Any(double v) : v_(v) {}
  Any(const char* s) : v_(std::string(s)) {}
  Any(std::string s) : v_(std::move(s)) {}
  Any(std::string_view s) : v_(std::string(s)) {}
  Any(Binary b) : v_(std::move(b)) {}
  Any(AnyArray a) : v_(std::move(a)) {}
  Any(AnyObject o) : v_(std::move(o)) {}
  // Copy and destruction walk nested values with a stack of their own.
  Any(const Any& o);
  Any(Any&&) noexcept = default;
  Any& operator=(const Any& o);
  Any& operator=(Any&&) noexcept = default;
  ~Any();

  static Any undefined() { return Any(); }
  static Any null() { return Any(nullptr); }

  Kind kind() const {
    const std::size_t i = v_.index();
    return i == kBigIntIndex ? Kind::Integer : static_cast<Kind>(i);
  }
  bool is_undefined() const { return kind() == Kind::Undefined; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const { return kind() == Kind::Integer || kind() == Kind::Real; }
  bool is_container() const { return kind() == Kind::Array || kind() == Kind::Object; }
  // An Integer that was written as, or is to be written as, a bigint.
  bool is_bigint() const { return v_.index() == kBigIntIndex; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_integer() const {
    if (const auto* big = std::get_if<BigInt>(&v_)) return big->value;
    return std::get<std::int64_t>(v_);
  }
  double as_real() const { return std::get<double>(v_); }
  // Integer or Real as a double.
  double as_number() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Binary& as_binary() const { return std::get<Binary>(v_); }
  const AnyArray& as_array() const { return std::get<AnyArray>(v_); }
  AnyArray& as_array() { return std::get<AnyArray>(v_); }
  const AnyObject& as_object() const { return std::get<AnyObject>(v_); }
  AnyObject& as_object() { return std::get<AnyObject>(v_); }

  // Object member lookup (nullptr when absent or not an object).
  const Any* find(std::string_view key) const;

  // Structural equality. Integer 1 and Real 1.0 are different values, and
  // so are Integer 1 and BigInt 1 (1 !== 1n in JavaScript).
  friend bool operator==(const Any& a, const Any& b);
  friend bool operator!=(const Any& a, const Any& b) { return !(a == b); }

  // JSON text the way JavaScript's JSON.stringify writes this value
  // (undefined members are left out of objects, undefined in arrays and
  // non-finite numbers become null, binary becomes an object of indices).
  // Reals are written in ECMAScript number form.
  std::string to_json() const;

  // Parses JSON text (as JSON.parse would). Numbers without fraction or
  // exponent that fit in 2^53 become Integer, others Real. Returns false on
  // bad input (out stays unchanged).
  static bool from_json(std::string_view text, Any& out);

private:
  struct NullTag {
    bool operator==(const NullTag&) const { return true; }
  };
  struct BigInt {
    std::int64_t value = 0;
    bool operator==(const BigInt&) const = default;
  };
  // The alternatives follow Kind, with BigInt (kind Integer) last.
  static constexpr std::size_t kBigIntIndex = 9;
  std::variant<std::monostate, NullTag, bool, std::int64_t, double, std::string, Binary, AnyArray,
               AnyObject, BigInt>
      v_;
};

// Whether a replica decodes the real `d`, written as a float, as an
// Integer: a whole number with 2^31 <= |d| <= 2^53 (see the number rule).
bool integral_real_is_integer(double d);

// ECMAScript Number::toString for a double (shortest round-trip digits).
std::string js_number_to_string(double d);

}  // namespace ycrdt
