// Value construction and accessors.
#include "qm/json/value.hpp"

#include <charconv>
#include <cmath>

namespace qm::json {

Number Number::from_i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Number{std::string(buf, r.ptr)};
}

Number Number::from_u64(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Number{std::string(buf, r.ptr)};
}

std::optional<Number> Number::from_double(double v, DoubleLayout layout) {
  if (!std::isfinite(v)) return std::nullopt;
  return Number{format_double(v, layout)};
}

Value::Value(double v) {
  if (auto n = Number::from_double(v)) data_ = std::move(*n);
}

std::optional<std::uint64_t> Value::as_u64() const {
  const Number* n = as_number();
  if (!n) return std::nullopt;
  auto r = n->to_u64();
  if (!r) return std::nullopt;
  return *r;
}

std::optional<std::int64_t> Value::as_i64() const {
  const Number* n = as_number();
  if (!n) return std::nullopt;
  auto r = n->to_i64();
  if (!r) return std::nullopt;
  return *r;
}

std::optional<double> Value::as_double() const {
  const Number* n = as_number();
  if (!n) return std::nullopt;
  auto r = n->to_double(DoubleRange::saturate);
  if (!r) return std::nullopt;
  return *r;
}

bool is_truthy(const Value& value) {
  switch (value.kind()) {
    case Kind::null: return false;
    case Kind::boolean: return *value.as_bool();
    case Kind::number: {
      const auto d = value.as_double();
      return !d || *d != 0.0;
    }
    case Kind::string: return !value.as_string()->empty();
    case Kind::array: return !value.as_array()->empty();
    case Kind::object: return !value.as_object()->empty();
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  Object* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

const std::string* Value::find_string(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_string() : nullptr;
}

Value& Value::set(std::string key, Value v) {
  if (!is_object()) data_ = Object{};
  return std::get<Object>(data_)[std::move(key)] = std::move(v);
}

Value& Value::push_back(Value v) {
  if (!is_array()) data_ = Array{};
  return std::get<Array>(data_).emplace_back(std::move(v));
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace qm::json
