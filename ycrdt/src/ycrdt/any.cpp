// Any: equality, JSON text in JSON.stringify's form, a JSON.parse-like
// reader, and ECMAScript number formatting.
#include "ycrdt/any.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "ycrdt/util.hpp"

namespace ycrdt {

double Any::as_number() const {
  if (kind() == Kind::Integer) return static_cast<double>(as_integer());
  return as_real();
}

const Any* Any::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  for (const auto& [k, v] : as_object())
    if (k == key) return &v;
  return nullptr;
}

bool operator==(const Any& a, const Any& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Any::Kind::Undefined:
    case Any::Kind::Null: return true;
    case Any::Kind::Bool: return a.as_bool() == b.as_bool();
    case Any::Kind::Integer: return a.as_integer() == b.as_integer();
    case Any::Kind::Real: {
      double x = a.as_real(), y = b.as_real();
      if (std::isnan(x) && std::isnan(y)) return true;
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Any::Kind::String: return a.as_string() == b.as_string();
    case Any::Kind::Binary: return a.as_binary() == b.as_binary();
    case Any::Kind::Array: return a.as_array() == b.as_array();
    case Any::Kind::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const Any* o = b.find(k);
        if (!o || !(*o == v)) return false;
      }
      return true;
    }
  }
  return false;
}

std::string js_number_to_string(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  if (d == 0) return "0";
  std::string out;
  if (d < 0) {
    out.push_back('-');
    d = -d;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int e = 0;
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), e);
  int k = static_cast<int>(digits.size());
  int n = e + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

namespace {

void write_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_json(std::string& out, const Any& v, bool in_array) {
  switch (v.kind()) {
    case Any::Kind::Undefined: out += in_array ? "null" : "undefined"; break;
    case Any::Kind::Null: out += "null"; break;
    case Any::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Any::Kind::Integer: out += std::to_string(v.as_integer()); break;
    case Any::Kind::Real: {
      double d = v.as_real();
      out += std::isfinite(d) ? js_number_to_string(d) : "null";
      break;
    }
    case Any::Kind::String: write_json_string(out, v.as_string()); break;
    case Any::Kind::Binary: {
      out.push_back('{');
      const auto& b = v.as_binary();
      for (std::size_t i = 0; i < b.size(); i++) {
        if (i) out.push_back(',');
        out += "\"" + std::to_string(i) + "\":" + std::to_string(b[i]);
      }
      out.push_back('}');
      break;
    }
    case Any::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, e, true);
      }
      out.push_back(']');
      break;
    }
    case Any::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : internal::js_key_order(v.as_object())) {
        if (e->is_undefined()) continue;
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, *k);
        out.push_back(':');
        write_json(out, *e, false);
      }
      out.push_back('}');
      break;
    }
  }
}

struct JsonParser {
  std::string_view s;
  std::size_t p = 0;
  int depth = 0;

  void ws() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) p++;
  }
  bool lit(std::string_view w) {
    if (s.substr(p, w.size()) != w) return false;
    p += w.size();
    return true;
  }
  static int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(unsigned& u) {
    if (p + 4 > s.size()) return false;
    u = 0;
    for (int i = 0; i < 4; i++) {
      int h = hexv(s[p++]);
      if (h < 0) return false;
      u = u * 16 + static_cast<unsigned>(h);
    }
    return true;
  }
  bool str(std::string& out) {
    if (p >= s.size() || s[p] != '"') return false;
    p++;
    while (p < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[p]);
      if (c == '"') {
        p++;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        p++;
        continue;
      }
      p++;
      if (p >= s.size()) return false;
      char e = s[p++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned u;
          if (!hex4(u)) return false;
          if (u >= 0xD800 && u <= 0xDBFF && p + 1 < s.size() && s[p] == '\\' && s[p + 1] == 'u') {
            std::size_t save = p;
            p += 2;
            unsigned lo;
            if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              internal::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
              break;
            }
            p = save;
          }
          // A lone surrogate cannot live in UTF-8; it becomes U+FFFD.
          if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
          internal::append_utf8(out, u);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool num(Any& out) {
    std::size_t start = p;
    if (p < s.size() && s[p] == '-') p++;
    if (p >= s.size()) return false;
    if (s[p] == '0') {
      p++;
    } else if (s[p] >= '1' && s[p] <= '9') {
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') p++;
    } else {
      return false;
    }
    bool integral = true;
    if (p < s.size() && s[p] == '.') {
      integral = false;
      p++;
      std::size_t d = p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') p++;
      if (p == d) return false;
    }
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
      integral = false;
      p++;
      if (p < s.size() && (s[p] == '+' || s[p] == '-')) p++;
      std::size_t d = p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') p++;
      if (p == d) return false;
    }
    std::string_view t = s.substr(start, p - start);
    if (integral && t != "-0") {
      std::int64_t v = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec == std::errc() && v <= (std::int64_t(1) << 53) && v >= -(std::int64_t(1) << 53)) {
        out = Any(v);
        return true;
      }
    }
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves d alone on overflow/underflow; decide by exponent sign.
      bool neg = t[0] == '-';
      auto epos = t.find_first_of("eE");
      bool tiny = epos != std::string_view::npos && t[epos + 1] == '-';
      d = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
    } else if (r.ec != std::errc()) {
      return false;
    }
    out = Any(d);
    return true;
  }
  bool value(Any& out) {
    if (++depth > 512) return false;
    ws();
    if (p >= s.size()) return false;
    bool ok = false;
    char c = s[p];
    if (c == 'n') {
      ok = lit("null");
      out = Any(nullptr);
    } else if (c == 't') {
      ok = lit("true");
      out = Any(true);
    } else if (c == 'f') {
      ok = lit("false");
      out = Any(false);
    } else if (c == '"') {
      std::string v;
      ok = str(v);
      out = Any(std::move(v));
    } else if (c == '[') {
      p++;
      AnyArray arr;
      ws();
      if (p < s.size() && s[p] == ']') {
        p++;
        ok = true;
      } else {
        while (true) {
          Any e;
          if (!value(e)) return false;
          arr.push_back(std::move(e));
          ws();
          if (p < s.size() && s[p] == ',') {
            p++;
            continue;
          }
          if (p < s.size() && s[p] == ']') {
            p++;
            ok = true;
          }
          break;
        }
      }
      out = Any(std::move(arr));
    } else if (c == '{') {
      p++;
      AnyObject obj;
      ws();
      if (p < s.size() && s[p] == '}') {
        p++;
        ok = true;
      } else {
        while (true) {
          ws();
          std::string k;
          if (!str(k)) return false;
          ws();
          if (p >= s.size() || s[p] != ':') return false;
          p++;
          Any e;
          if (!value(e)) return false;
          internal::object_set(obj, std::move(k), std::move(e));
          ws();
          if (p < s.size() && s[p] == ',') {
            p++;
            continue;
          }
          if (p < s.size() && s[p] == '}') {
            p++;
            ok = true;
          }
          break;
        }
      }
      internal::js_normalize_keys(obj);
      out = Any(std::move(obj));
    } else {
      ok = num(out);
    }
    depth--;
    return ok;
  }
};

}  // namespace

std::string Any::to_json() const {
  std::string out;
  write_json(out, *this, false);
  return out;
}

bool Any::from_json(std::string_view text, Any& out) {
  JsonParser ps{text};
  Any v;
  if (!ps.value(v)) return false;
  ps.ws();
  if (ps.p != text.size()) return false;
  out = std::move(v);
  return true;
}

namespace internal {

bool is_array_index_key(std::string_view k) {
  if (k.empty() || k.size() > 10) return false;
  if (k.size() > 1 && k[0] == '0') return false;
  std::uint64_t v = 0;
  for (char c : k) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v < 4294967295ULL;
}

std::vector<std::pair<const std::string*, const Any*>> js_key_order(const AnyObject& obj) {
  std::vector<std::pair<const std::string*, const Any*>> idx, rest;
  for (const auto& [k, v] : obj) (is_array_index_key(k) ? idx : rest).emplace_back(&k, &v);
  if (!idx.empty()) {
    std::stable_sort(idx.begin(), idx.end(), [](auto& a, auto& b) {
      return a.first->size() != b.first->size() ? a.first->size() < b.first->size() : *a.first < *b.first;
    });
    idx.insert(idx.end(), rest.begin(), rest.end());
    return idx;
  }
  return rest;
}

void js_normalize_keys(AnyObject& obj) {
  bool any_idx = false;
  for (const auto& kv : obj)
    if (is_array_index_key(kv.first)) any_idx = true;
  if (!any_idx) return;
  std::stable_sort(obj.begin(), obj.end(), [](const auto& a, const auto& b) {
    bool ia = is_array_index_key(a.first), ib = is_array_index_key(b.first);
    if (ia != ib) return ia;
    if (!ia) return false;
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
}

void object_set(AnyObject& obj, std::string key, Any value) {
  for (auto& kv : obj)
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  obj.emplace_back(std::move(key), std::move(value));
}

}  // namespace internal
}  // namespace ycrdt
