// The JavaScript value rules (see js_values.hpp).
#include "ycrdt/js_values.hpp"

#include <string>
#include <utility>
#include <vector>

namespace ycrdt::internal {

// Answers, for one or two Any values, how JavaScript would judge or print them, using only the
// arguments and no shared state. equal_attrs tries js_strict_eq on the whole values first, then
// applies it again to the members one level down. js_string_of and js_join call each other, but
// js_join unfolds nested arrays on its own stack and hands over only non-array elements, so the
// recursion stays shallow.
bool js_truthy(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Undefined:
    case Any::Kind::Null: return false;
    case Any::Kind::Bool: return v.as_bool();
    case Any::Kind::Integer: return v.as_integer() != 0;
    // NaN is the one number unequal to itself, so the second test makes it false, as zero is by
    // the first.
    case Any::Kind::Real: return v.as_real() != 0 && v.as_real() == v.as_real();
    case Any::Kind::String: return !v.as_string().empty();
    // Empty arrays and objects are true too, unlike the empty string.
    default: return true;
  }
}

bool js_strict_eq(const Any& a, const Any& b, std::uint64_t ia, std::uint64_t ib) {
  // Must come before the kind check: an integer 1 and a real 1.0 are different kinds but the same
  // number.
  if (a.is_number() && b.is_number()) return a.as_number() == b.as_number();
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Any::Kind::Undefined:
    case Any::Kind::Null: return true;
    case Any::Kind::Bool: return a.as_bool() == b.as_bool();
    case Any::Kind::String: return a.as_string() == b.as_string();
    default: return ia != 0 && ia == ib;  // objects compare by reference in JavaScript
  }
}

bool is_js_object(const Any& a) {
  auto k = a.kind();
  return k == Any::Kind::Object || k == Any::Kind::Array || k == Any::Kind::Binary;
}

// Members are compared without identities, so the comparison stops one level down: [1] equals [1],
// but [[1]] does not equal [[1]].
bool equal_attrs(const Any& a, const Any& b, std::uint64_t ia, std::uint64_t ib) {
  if (js_strict_eq(a, b, ia, ib)) return true;
  if (!is_js_object(a) || !is_js_object(b)) return false;
  if (a.kind() == Any::Kind::Object && b.kind() == Any::Kind::Object) {
    const auto& x = a.as_object();
    if (x.size() != b.as_object().size()) return false;
    for (const auto& [k, v] : x) {
      const Any* o = b.find(k);
      if (!o && !v.is_undefined()) return false;
      if (!js_strict_eq(o ? *o : Any(), v)) return false;
    }
    return true;
  }
  if (a.kind() == Any::Kind::Array && b.kind() == Any::Kind::Array) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); i++)
      if (!js_strict_eq(x[i], y[i])) return false;
    return true;
  }
  // Typed arrays compare element by element (their keys are the indexes).
  if (a.kind() == Any::Kind::Binary && b.kind() == Any::Kind::Binary) return a.as_binary() == b.as_binary();
  return false;
}

std::string js_join(const AnyArray& a) {
  // Nested arrays join into the same text; walked with a stack of
  // (array, next index) so that deep nesting costs no recursion.
  std::string s;
  std::vector<std::pair<const AnyArray*, std::size_t>> open{{&a, 0}};
  while (!open.empty()) {
    auto& [arr, next] = open.back();
    if (next == arr->size()) {
      open.pop_back();
      continue;
    }
    // The comma comes before the element is looked at, so null and undefined leave an empty place:
    // [1,[2,3],null] gives "1,2,3,".
    if (next) s.push_back(',');
    // Advance `next` before the push below: growing `open` may move its frames and leave `arr` and
    // `next` dangling.
    const Any& e = (*arr)[next++];
    if (e.kind() == Any::Kind::Array)
      open.emplace_back(&e.as_array(), 0);
    else if (!e.is_null() && !e.is_undefined())
      s += js_string_of(e);
  }
  return s;
}

std::string js_string_of(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Undefined: return "undefined";
    case Any::Kind::Null: return "null";
    case Any::Kind::Bool: return v.as_bool() ? "true" : "false";
    case Any::Kind::Integer: return std::to_string(v.as_integer());
    case Any::Kind::Real: return js_number_to_string(v.as_real());
    case Any::Kind::String: return v.as_string();
    case Any::Kind::Array: return js_join(v.as_array());
    case Any::Kind::Binary: {
      std::string s;
      const auto& b = v.as_binary();
      for (std::size_t i = 0; i < b.size(); i++) {
        if (i) s.push_back(',');
        // to_string writes the byte as a number, not a character: bytes 1 and 255 give "1,255".
        s += std::to_string(b[i]);
      }
      return s;
    }
    case Any::Kind::Object: return "[object Object]";
  }
  return {};
}

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 characters survive and the locale
// plays no part.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace ycrdt::internal
