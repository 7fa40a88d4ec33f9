// JSON <-> plain value conversions and the display texts of values.
#include "qm/surfaces/values.hpp"

#include "qm/json/number.hpp"
#include "qm/protocol/text.hpp"
#include "qm/unicode/utf8.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::surfaces {

namespace {

// The largest integer magnitude a JavaScript Number holds exactly.
constexpr std::int64_t js_safe_limit = std::int64_t(1) << 53;

// A number text as a double: correctly rounded, underflow to zero, and 0.0
// for a text that overflows or cannot be read.
double number_as_double(const json::Number& n) {
  auto d = json::number_to_double(n.text, json::DoubleRange::saturate);
  if (!d || !std::isfinite(*d)) return 0.0;
  return *d;
}

}  // namespace

namespace {

// One value; an array or object comes back empty (json_to_any fills it).
ycrdt::Any json_head_to_any(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
      return ycrdt::Any(nullptr);
    case json::Kind::boolean:
      return ycrdt::Any(*value.as_bool());
    case json::Kind::number: {
      const json::Number& n = *value.as_number();
      if (auto i = n.to_i64(); i && *i <= js_safe_limit && *i >= -js_safe_limit) {
        return ycrdt::Any(static_cast<std::int64_t>(*i));
      }
      // Fractions, exponents and integers that only a BigInt could carry:
      // stored as a double, as a JavaScript peer would store the same text.
      // A whole double that every replica reads back as an integer (from
      // 2^31 to 2^53 in magnitude) is stored as one, so that this daemon
      // reads it as the others do, now and after a restart.
      const double d = number_as_double(n);
      if (ycrdt::integral_real_is_integer(d)) return ycrdt::Any(static_cast<std::int64_t>(d));
      return ycrdt::Any(d);
    }
    case json::Kind::string:
      return ycrdt::Any(*value.as_string());
    case json::Kind::array:
      return ycrdt::Any(ycrdt::AnyArray{});
    case json::Kind::object:
      return ycrdt::Any(ycrdt::AnyObject{});
  }
  return ycrdt::Any(nullptr);
}

bool has_members(const json::Value& v) {
  if (const json::Array* a = v.as_array()) return !a->empty();
  if (const json::Object* o = v.as_object()) return !o->empty();
  return false;
}

}  // namespace

ycrdt::Any json_to_any(const json::Value& value) {
  // A record read from a peer's document and written back can nest many
  // thousands of levels: each array or object is filled from a work list,
  // never by recursion.
  ycrdt::Any out = json_head_to_any(value);
  if (!has_members(value)) return out;
  std::vector<std::pair<ycrdt::Any*, const json::Value*>> work{{&out, &value}};
  while (!work.empty()) {
    auto [to, from] = work.back();
    work.pop_back();
    if (const json::Array* src = from->as_array()) {
      ycrdt::AnyArray& dst = to->as_array();
      dst.reserve(src->size());
      for (const json::Value& m : *src) dst.push_back(json_head_to_any(m));
      for (std::size_t i = 0; i < src->size(); ++i)
        if (has_members((*src)[i])) work.emplace_back(&dst[i], &(*src)[i]);
    } else {
      const json::Object& members = *from->as_object();
      ycrdt::AnyObject& dst = to->as_object();
      dst.reserve(members.size());
      for (const auto& [k, m] : members) dst.emplace_back(k, json_head_to_any(m));
      std::size_t i = 0;
      for (const auto& [k, m] : members) {
        if (has_members(m)) work.emplace_back(&dst[i].second, &m);
        ++i;
      }
    }
  }
  return out;
}

namespace {

// One value; an array or object comes back empty (any_to_json fills it).
json::Value any_head_to_json(const ycrdt::Any& value) {
  switch (value.kind()) {
    case ycrdt::Any::Kind::Undefined:
    case ycrdt::Any::Kind::Null:
      return json::Value(nullptr);
    case ycrdt::Any::Kind::Bool:
      return json::Value(value.as_bool());
    case ycrdt::Any::Kind::Integer:
      return json::Value(json::Number::from_i64(value.as_integer()));
    case ycrdt::Any::Kind::Real: {
      const double d = value.as_real();
      if (!std::isfinite(d)) return json::Value(nullptr);
      // float_text always carries a point or an exponent and is valid JSON
      // for finite values ("1.0", "1e+16", "1.5e-07").
      return json::Value(json::Number{float_text(d)});
    }
    case ycrdt::Any::Kind::String:
      return json::Value(value.as_string());
    case ycrdt::Any::Kind::Binary: {
      json::Array out;
      out.reserve(value.as_binary().size());
      for (std::uint8_t b : value.as_binary()) out.emplace_back(static_cast<std::uint64_t>(b));
      return json::Value(std::move(out));
    }
    case ycrdt::Any::Kind::Array:
      return json::Value::array();
    case ycrdt::Any::Kind::Object:
      return json::Value::object();
  }
  return json::Value(nullptr);
}

}  // namespace

json::Value any_to_json(const ycrdt::Any& value) {
  // Peers' values can nest many thousands of levels: each array or object
  // is filled from a work list, never by recursion.
  json::Value out = any_head_to_json(value);
  std::vector<std::pair<json::Value*, const ycrdt::Any*>> work{{&out, &value}};
  while (!work.empty()) {
    auto [to, from] = work.back();
    work.pop_back();
    if (from->kind() == ycrdt::Any::Kind::Array) {
      json::Array& dst = *to->as_array();
      const ycrdt::AnyArray& src = from->as_array();
      dst.reserve(src.size());
      for (const ycrdt::Any& m : src) dst.push_back(any_head_to_json(m));
      for (std::size_t i = 0; i < src.size(); ++i)
        if (src[i].is_container()) work.emplace_back(&dst[i], &src[i]);
    } else if (from->kind() == ycrdt::Any::Kind::Object) {
      json::Object& dst = *to->as_object();
      // A later member of the same name wins, as in a JavaScript object.
      std::map<std::string_view, const ycrdt::Any*, std::less<>> members;
      for (const auto& [k, m] : from->as_object()) members.insert_or_assign(k, &m);
      for (const auto& [k, m] : members) {
        json::Value& slot = dst.insert_or_assign(std::string(k), any_head_to_json(*m)).first->second;
        if (m->is_container()) work.emplace_back(&slot, m);
      }
    }
  }
  return out;
}

json::Value value_to_json(const ycrdt::Txn& txn, const ycrdt::Value& value) {
  switch (value.kind) {
    case ycrdt::Value::Kind::Any:
      return any_to_json(value.any);
    case ycrdt::Value::Kind::Type:
      return any_to_json(value.type.to_json(txn));
    case ycrdt::Value::Kind::Doc:
      return json::Value::object();
  }
  return json::Value(nullptr);
}

namespace {

void json_text_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  auto unit = [&](std::uint32_t u) {
    out += "\\u";
    out.push_back(hex[(u >> 12) & 15]);
    out.push_back(hex[(u >> 8) & 15]);
    out.push_back(hex[(u >> 4) & 15]);
    out.push_back(hex[u & 15]);
  };
  out.push_back('"');
  unicode::for_each_char(s, [&](const unicode::Char& c) {
    const char32_t cp = c.cp;
    switch (cp) {
      case U'"': out += "\\\""; return;
      case U'\\': out += "\\\\"; return;
      case U'\b': out += "\\b"; return;
      case U'\t': out += "\\t"; return;
      case U'\n': out += "\\n"; return;
      case U'\f': out += "\\f"; return;
      case U'\r': out += "\\r"; return;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out.push_back(static_cast<char>(cp));
    } else if (cp > 0xFFFF) {
      const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<std::uint32_t>(cp));
    }
  });
  out.push_back('"');
}

// Python's layout of containers, shared by both display texts: "[a, b]" and
// "{k: v}" with ", " between members. `scalar` writes null, booleans, numbers
// and strings (an object key goes through it as a string), each text in its
// own way. A peer's value can nest many thousands of levels: the containers
// under way are held in a list with where each stands, never recursed into.
template <class Scalar>
void python_layout(std::string& out, const json::Value& v, const Scalar& scalar) {
  struct Open {
    const json::Array* array;
    const json::Object* object;
    std::size_t index = 0;
    json::Object::const_iterator member{};
  };
  std::vector<Open> open;
  // Writes a scalar whole, or opens a container.
  auto start = [&](const json::Value& m) {
    if (const json::Array* a = m.as_array()) {
      out.push_back('[');
      open.push_back(Open{a, nullptr});
    } else if (const json::Object* o = m.as_object()) {
      out.push_back('{');
      open.push_back(Open{nullptr, o, 0, o->begin()});
    } else {
      scalar(out, m);
    }
  };
  start(v);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.array) {
      if (top.index == top.array->size()) {
        out.push_back(']');
        open.pop_back();
        continue;
      }
      if (top.index != 0) out += ", ";
      start((*top.array)[top.index++]);
    } else {
      if (top.member == top.object->end()) {
        out.push_back('}');
        open.pop_back();
        continue;
      }
      if (top.member != top.object->begin()) out += ", ";
      const auto& [k, m] = *top.member++;
      scalar(out, json::Value(k));
      out += ": ";
      start(m);
    }
  }
}

// json.dumps with its default separators and ensure_ascii.
void json_text_scalar(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: out += "null"; return;
    case json::Kind::boolean: out += *v.as_bool() ? "true" : "false"; return;
    case json::Kind::number: {
      const json::Number& n = *v.as_number();
      if (auto i = n.to_i64()) {
        out += std::to_string(*i);
      } else if (auto u = n.to_u64()) {
        out += std::to_string(*u);
      } else {
        out += float_text(number_as_double(n));
      }
      return;
    }
    case json::Kind::string: json_text_string(out, *v.as_string()); return;
    case json::Kind::array:
    case json::Kind::object: return;  // laid out by python_layout
  }
}

// Python's repr of the equivalent value.
void render_scalar(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: out += "None"; return;
    case json::Kind::boolean: out += *v.as_bool() ? "True" : "False"; return;
    case json::Kind::number: {
      const json::Number& n = *v.as_number();
      if (auto i = n.to_i64()) {
        out += std::to_string(*i);
      } else {
        out += float_text(number_as_double(n));
      }
      return;
    }
    case json::Kind::string: out += protocol::repr_quote(*v.as_string()); return;
    case json::Kind::array:
    case json::Kind::object: return;  // laid out by python_layout
  }
}

}  // namespace

std::string json_text(const json::Value& value) {
  std::string out;
  python_layout(out, value, json_text_scalar);
  return out;
}

std::string render_value_text(const json::Value& value) {
  std::string out;
  python_layout(out, value, render_scalar);
  return out;
}

std::string float_text(double x) { return json::format_double(x, json::DoubleLayout::python_repr); }

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view word : protocol::split_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 || b > 0xBF) ++n;
  }
  return n;
}

const json::Value* member(const json::Object& record, std::string_view key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &it->second;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

double record_number(const json::Value* member) {
  if (!member || !member->is_number()) return 0.0;
  auto d = json::number_to_double(member->as_number()->text, json::DoubleRange::saturate);
  return d && std::isfinite(*d) ? *d : 0.0;
}

std::optional<json::Value> next_integer_above(double x) {
  const double base = std::trunc(x);
  double next = base + 1.0;
  if (!(next > base)) next = std::nextafter(base, std::numeric_limits<double>::infinity());
  if (!std::isfinite(next)) return std::nullopt;
  if (next > -9223372036854775808.0 && next < 9223372036854775808.0) {
    return json::Value(static_cast<std::int64_t>(next));
  }
  // Every double of this size is an integer, and "%.0f" writes its exact digits.
  char digits[400];
  std::snprintf(digits, sizeof digits, "%.0f", next);
  return json::Value(json::Number{digits});
}

bool total_order_less(double a, double b) {
  if (a != b) return a < b;
  return std::signbit(a) && !std::signbit(b);
}

}  // namespace qm::surfaces
