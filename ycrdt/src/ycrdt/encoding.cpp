// lib0-compatible Any encoding and UTF-8 decoding with TextDecoder's
// replacement rules.
#include "ycrdt/encoding.hpp"

#include <cmath>

#include "ycrdt/util.hpp"

namespace ycrdt::internal {

namespace {
bool fits_float32(double d) {
  float f = static_cast<float>(d);
  return static_cast<double>(f) == d || (std::isnan(d));
}
// A float as read: an integer where a JavaScript writer meant one.
Any number_from_float(double d) {
  if (integral_real_is_integer(d)) return Any(static_cast<std::int64_t>(d));
  return Any(d);
}
void write_number(Encoder& e, double d) {
  if (fits_float32(d)) {
    e.u8(124);
    e.f32(static_cast<float>(d));
  } else {
    e.u8(123);
    e.f64(d);
  }
}
}  // namespace

void Encoder::any_head(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Undefined: u8(127); break;
    case Any::Kind::Null: u8(126); break;
    case Any::Kind::Bool: u8(v.as_bool() ? 120 : 121); break;
    case Any::Kind::Integer: {
      // A varint while JavaScript holds the number safely: every reader
      // takes it as a plain number, and we read it back as an integer (a
      // float would come back as a real). 2^53 itself goes as a float, as
      // JavaScript writes it: our decoder, in this and earlier releases,
      // refuses a varint past 2^53 - 1.
      std::int64_t n = v.as_integer();
      if (v.is_bigint()) {
        u8(122);
        i64(n);
      } else if (n <= std::int64_t(kMaxSafe) && n >= -std::int64_t(kMaxSafe)) {
        u8(125);
        var_int(n);
      } else if (n <= (std::int64_t(1) << 53) && n >= -(std::int64_t(1) << 53)) {
        write_number(*this, static_cast<double>(n));
      } else {
        u8(122);
        i64(n);
      }
      break;
    }
    case Any::Kind::Real: {
      double d = v.as_real();
      if (d == 0 && std::signbit(d)) {
        u8(125);
        var_int(0, true);
      } else {
        write_number(*this, d);
      }
      break;
    }
    case Any::Kind::String:
      u8(119);
      var_string(v.as_string());
      break;
    case Any::Kind::Binary:
      u8(116);
      var_buf(v.as_binary());
      break;
    case Any::Kind::Array:
      u8(117);
      var_uint(v.as_array().size());
      break;
    case Any::Kind::Object:
      u8(118);
      var_uint(v.as_object().size());
      break;
  }
}

void Encoder::any(const Any& root) {
  // One frame per open array or object, with its members in the order they
  // are written (objects: keys in JavaScript's order).
  struct Frame {
    std::vector<std::pair<const std::string*, const Any*>> members;  // key null in arrays
    std::size_t next = 0;
  };
  std::vector<Frame> open;
  const Any* v = &root;
  while (v) {
    any_head(*v);
    if (v->kind() == Any::Kind::Array) {
      Frame f;
      for (const Any& e : v->as_array()) f.members.emplace_back(nullptr, &e);
      open.push_back(std::move(f));
    } else if (v->kind() == Any::Kind::Object) {
      open.push_back(Frame{js_key_order(v->as_object())});
    }
    v = nullptr;
    while (!open.empty() && !v) {
      Frame& f = open.back();
      if (f.next == f.members.size()) {
        open.pop_back();
        continue;
      }
      auto [k, e] = f.members[f.next++];
      if (k) var_string(*k);
      v = e;
    }
  }
}

Any Decoder::any() {
  // Arrays and objects being read are kept on a stack of their own, so
  // that deep nesting costs no recursion; a finished value goes into the
  // innermost open one.
  struct Open {
    Any value;
    std::uint64_t left = 0;
    std::string key;
  };
  std::vector<Open> open;
  for (;;) {
    std::uint8_t tag = u8();
    if (failed) return Any();
    Any v;
    switch (tag) {
      case 127: break;
      case 126: v = Any(nullptr); break;
      case 125: {
        bool nz = false;
        std::int64_t n = var_int(&nz);
        v = nz ? Any(-0.0) : Any(n);
        break;
      }
      case 124: v = number_from_float(static_cast<double>(f32())); break;
      case 123: v = number_from_float(f64()); break;
      case 122: v = Any::bigint(i64()); break;
      case 121: v = Any(false); break;
      case 120: v = Any(true); break;
      case 119: v = Any(var_string()); break;
      case 118:
      case 117: {
        std::uint64_t n = var_uint();
        if (failed) return Any();
        v = tag == 118 ? Any(AnyObject{}) : Any(AnyArray{});
        if (n == 0) break;
        if (open.size() >= kMaxAnyDepth) {
          failed = true;
          return Any();
        }
        open.push_back({std::move(v), n, {}});
        if (tag == 118) open.back().key = var_string();
        continue;
      }
      case 116: {
        auto b = var_buf();
        v = Any(Binary(b.begin(), b.end()));
        break;
      }
      default:
        // lib0 would call undefined as a function here and throw.
        failed = true;
        return Any();
    }
    for (;;) {
      if (failed) return Any();
      if (open.empty()) return v;
      Open& top = open.back();
      bool is_object = top.value.kind() == Any::Kind::Object;
      if (is_object)
        object_set(top.value.as_object(), std::move(top.key), std::move(v));
      else
        top.value.as_array().push_back(std::move(v));
      if (--top.left > 0) {
        if (is_object) top.key = var_string();
        break;
      }
      if (is_object) js_normalize_keys(top.value.as_object());
      v = std::move(top.value);
      open.pop_back();
    }
  }
}

std::string Decoder::var_string() {
  auto b = var_buf();
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (is_ascii(s) || valid_utf8(s)) return std::string(s);
  return sanitize_utf8(s);
}

namespace {
// Decodes one code point at s[i]; returns bytes consumed (0 = invalid lead,
// or the length of the maximal valid prefix when the sequence breaks off, as
// a negative number).
int decode_one(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  int need;
  std::uint32_t v;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  std::size_t k = i + 1;
  for (int n = 0; n < need; n++, k++) {
    if (k >= s.size()) return -static_cast<int>(k - i);
    unsigned char d = b(k);
    if (d < lo || d > hi) return -static_cast<int>(k - i);
    lo = 0x80;
    hi = 0xBF;
    v = (v << 6) | (d & 0x3F);
  }
  cp = v;
  return need + 1;
}
}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp;
    int n = decode_one(s, i, cp);
    if (n <= 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp;
    int n = decode_one(s, i, cp);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      append_utf8(out, 0xFFFD);
      i += n == 0 ? 1 : static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace ycrdt::internal
