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

namespace {

bool holds_members(const Value& v) {
  if (const Array* a = v.as_array()) return !a->empty();
  if (const Object* o = v.as_object()) return !o->empty();
  return false;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  // Scalars and empty containers compare as they are; containers with
  // members pair their members up on a work list, never by recursion.
  if (!holds_members(a) || !holds_members(b)) return a.data_ == b.data_;
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (!holds_members(*x) || !holds_members(*y)) {
      if (!(x->data_ == y->data_)) return false;
    } else if (const Array* xs = x->as_array()) {
      const Array* ys = y->as_array();
      if (!ys || xs->size() != ys->size()) return false;
      for (std::size_t i = 0; i < xs->size(); ++i) work.emplace_back(&(*xs)[i], &(*ys)[i]);
    } else {
      const Object* xo = x->as_object();
      const Object* yo = y->as_object();
      if (!yo || xo->size() != yo->size()) return false;
      for (auto xi = xo->begin(), yi = yo->begin(); xi != xo->end(); ++xi, ++yi) {
        if (xi->first != yi->first) return false;
        work.emplace_back(&xi->second, &yi->second);
      }
    }
  }
  return true;
}

namespace {

// An empty container of the kind of `v`, or a copy of a value that is not one.
Value shallow_copy(const Value& v) {
  if (v.is_array()) return Value::array();
  if (v.is_object()) return Value::object();
  return Value(v);
}

}  // namespace

Value::Value(const Value& o) {
  if (!holds_members(o)) {
    data_ = o.data_;
    return;
  }
  // Each container is built with empty containers in the places of its
  // nested ones, which are then filled from the work list.
  std::vector<std::pair<Value*, const Value*>> work{{this, &o}};
  while (!work.empty()) {
    auto [to, from] = work.back();
    work.pop_back();
    if (const Array* src = from->as_array()) {
      Array dst;
      dst.reserve(src->size());
      for (const Value& e : *src) dst.push_back(shallow_copy(e));
      to->data_ = std::move(dst);
      Array& placed = *to->as_array();
      for (std::size_t i = 0; i < src->size(); ++i)
        if (holds_members((*src)[i])) work.emplace_back(&placed[i], &(*src)[i]);
    } else {
      const Object& src_obj = *from->as_object();
      to->data_ = Object{};
      Object& placed = *to->as_object();
      for (const auto& [k, e] : src_obj) {
        Value& slot = placed.emplace_hint(placed.end(), k, shallow_copy(e))->second;
        if (holds_members(e)) work.emplace_back(&slot, &e);
      }
    }
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
}

Value::~Value() {
  if (!holds_members(*this)) return;
  // Nested containers are moved out to a flat list and freed one at a time,
  // each after its own nested containers were moved out.
  std::vector<Value> pending;
  auto take_nested = [&pending](Value& v) {
    if (Array* a = v.as_array()) {
      for (Value& e : *a)
        if (holds_members(e)) pending.push_back(std::move(e));
    } else if (Object* o = v.as_object()) {
      for (auto& kv : *o)
        if (holds_members(kv.second)) pending.push_back(std::move(kv.second));
    }
  };
  try {
    take_nested(*this);
    while (!pending.empty()) {
      Value v = std::move(pending.back());
      pending.pop_back();
      take_nested(v);
    }
  } catch (...) {
    // Out of memory for the list: what is left is freed the plain way.
  }
}

}  // namespace qm::json
