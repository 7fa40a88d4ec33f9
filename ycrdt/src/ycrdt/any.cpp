// Any: equality, JSON text in JSON.stringify's form, a JSON.parse-like
// reader, and ECMAScript number formatting.
#include "ycrdt/any.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "ycrdt/util.hpp"

namespace ycrdt {

// An Integer is widened to double, which is exact up to 2^53 in magnitude. Any other kind is read
// with as_real(), so check that the value is a number before calling.
double Any::as_number() const {
  if (kind() == Kind::Integer) return static_cast<double>(as_integer());
  return as_real();
}

// Scans the entries in order and gives the first match. Null means either a missing key or a value
// that is not an object. The pointer leads into this object's own storage, so it must not be kept
// across a change to the entries.
const Any* Any::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  for (const auto& [k, v] : as_object())
    if (k == key) return &v;
  return nullptr;
}

namespace {

// An empty container of the same kind as `v`, or a copy of a value that is
// not a container.
Any shallow_copy(const Any& v) {
  if (v.kind() == Any::Kind::Array) return Any(AnyArray{});
  if (v.kind() == Any::Kind::Object) return Any(AnyObject{});
  // The copy constructor takes its plain branch here, because containers were dealt with above;
  // the two therefore do not recurse into each other.
  return Any(v);
}

// True for a container with at least one element, even if the elements are all scalars. An empty
// container needs no further work, since shallow_copy already reproduced it in full.
bool holds_nested(const Any& v) {
  if (v.kind() == Any::Kind::Array) return !v.as_array().empty();
  if (v.kind() == Any::Kind::Object) return !v.as_object().empty();
  return false;
}

}  // namespace

Any::Any(const Any& o) {
  if (!o.is_container()) {
    v_ = o.v_;
    return;
  }
  // Each container is built with empty containers in the places of its
  // nested ones, which are then filled from the work list.
  std::vector<std::pair<Any*, const Any*>> work{{this, &o}};
  while (!work.empty()) {
    auto [to, from] = work.back();
    work.pop_back();
    if (from->kind() == Kind::Array) {
      const AnyArray& src = from->as_array();
      AnyArray dst;
      dst.reserve(src.size());
      for (const Any& e : src) dst.push_back(shallow_copy(e));
      to->v_ = std::move(dst);
      // Addresses for the work list are taken only once the elements sit in their final place. The
      // vector is not resized afterwards, so the pointers stay good until their turn comes.
      AnyArray& placed = to->as_array();
      for (std::size_t i = 0; i < src.size(); i++)
        if (holds_nested(src[i])) work.emplace_back(&placed[i], &src[i]);
    } else {
      const AnyObject& src = from->as_object();
      AnyObject dst;
      dst.reserve(src.size());
      for (const auto& [k, e] : src) dst.emplace_back(k, shallow_copy(e));
      to->v_ = std::move(dst);
      AnyObject& placed = to->as_object();
      for (std::size_t i = 0; i < src.size(); i++)
        if (holds_nested(src[i].second)) work.emplace_back(&placed[i].second, &src[i].second);
    }
  }
}

Any& Any::operator=(const Any& o) {
  // The copy is finished before the old value is given up, so assigning an element of this very
  // container to it works, and a copy that throws leaves the target as it was.
  if (this != &o) *this = Any(o);
  return *this;
}

Any::~Any() {
  if (!holds_nested(*this)) return;
  // Nested containers are moved out to a flat list and freed one at a time,
  // each after its own nested containers were moved out: a value thousands
  // of levels deep is freed without recursion.
  std::vector<Any> pending;
  auto take_nested = [&pending](Any& v) {
    if (v.kind() == Kind::Array) {
      for (Any& e : v.as_array())
        if (holds_nested(e)) pending.push_back(std::move(e));
    } else if (v.kind() == Kind::Object) {
      for (auto& kv : v.as_object())
        if (holds_nested(kv.second)) pending.push_back(std::move(kv.second));
    }
  };
  // push_back may throw, and an exception that left a destructor would end the program.
  try {
    take_nested(*this);
    while (!pending.empty()) {
      // The value leaves the list before take_nested runs, because that call appends to pending
      // and may move its storage.
      Any v = std::move(pending.back());
      pending.pop_back();
      take_nested(v);
    }
  } catch (...) {
    // Out of memory for the list: what is left is freed the plain way.
  }
}

// Compares pairs from a work list instead of recursing, so depth costs heap and not stack. The
// first difference ends it; an empty list means that all pairs matched.
bool operator==(const Any& a, const Any& b) {
  std::vector<std::pair<const Any*, const Any*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // Kinds are not converted: Integer 1 and Real 1.0 are different values.
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Any::Kind::Undefined:
      case Any::Kind::Null: break;
      case Any::Kind::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Any::Kind::Integer:
        if (x->as_integer() != y->as_integer() || x->is_bigint() != y->is_bigint()) return false;
        break;
      case Any::Kind::Real: {
        double p = x->as_real(), q = y->as_real();
        // Unlike the language's ==, NaN equals NaN here, so a value holding one still equals its
        // copy. The next test tells 0.0 from -0.0 by the sign bit.
        if (std::isnan(p) && std::isnan(q)) break;
        if (!(p == q && std::signbit(p) == std::signbit(q))) return false;
        break;
      }
      case Any::Kind::String:
        if (x->as_string() != y->as_string()) return false;
        break;
      case Any::Kind::Binary:
        if (x->as_binary() != y->as_binary()) return false;
        break;
      case Any::Kind::Array: {
        const auto& p = x->as_array();
        const auto& q = y->as_array();
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); i++) work.emplace_back(&p[i], &q[i]);
        break;
      }
      case Any::Kind::Object: {
        const auto& p = x->as_object();
        // Entry order does not matter: {a:1, b:2} equals {b:2, a:1}. Equal sizes plus every key of
        // one found in the other is enough as long as keys are unique within an object, which
        // object_set keeps.
        if (p.size() != y->as_object().size()) return false;
        for (const auto& [k, v] : p) {
          const Any* o = y->find(k);
          if (!o) return false;
          work.emplace_back(&v, o);
        }
        break;
      }
    }
  }
  return true;
}

// True for whole numbers of magnitude 2^31 to 2^53, both ends included. So 2147483648.0 passes,
// while 2147483647.0 and 2147483648.5 do not. NaN fails the comparisons and infinity fails the
// upper bound.
bool integral_real_is_integer(double d) {
  const double m = std::fabs(d);
  return m >= 2147483648.0 && m <= 9007199254740992.0 && std::trunc(m) == m;
}

std::string js_number_to_string(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  // Catches -0.0 as well, which compares equal to 0 and so prints without a sign.
  if (d == 0) return "0";
  std::string out;
  if (d < 0) {
    out.push_back('-');
    d = -d;
  }
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back as the same
  // double. The code below only rearranges those digits and does no rounding of its own.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int e = 0;
  // from_chars accepts a minus sign but not a plus sign, so a '+' is stepped over first.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), e);
  int k = static_cast<int>(digits.size());
  // k is the number of digits and n the place of the decimal point counted from the first digit.
  // For 1500 the text is 1.5e+03, so digits is "15", k is 2 and n is 4; two zeros are appended.
  int n = e + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12.5 has digits "125" and n = 2.
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions down to 0.000001 are written out. 0.00015 has digits "15" and n = -3, so
    // three zeros follow the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // Exponent form is left for the rest: 1e21 has n = 22 and gives "1e+21", and 0.00000015 has n
    // = -6 and gives "1.5e-7".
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
  // The bytes must be read as unsigned. As signed values, the bytes of multi-byte UTF-8 characters
  // would be negative and fall under the control character test.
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

// Writes one value; an array or object only opens (its members are written
// by write_json's loop).
void write_json_head(std::string& out, const Any& v, bool in_array) {
  switch (v.kind()) {
    // An array must keep its positions, so undefined becomes null there. Undefined object members
    // do not get this far, and a bare undefined root yields the word "undefined", which is not
    // JSON.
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
    // Written whole, as an object keyed by position: the bytes 7 and 255 become {"0":7,"1":255}.
    // Its elements are not Any values, so it gets no frame in write_json.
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
    case Any::Kind::Array: out.push_back('['); break;
    case Any::Kind::Object: out.push_back('{'); break;
  }
}

// Frames hold pointers into root's members and keys, so root must stay unchanged until this
// returns.
void write_json(std::string& out, const Any& root) {
  // One frame per open array or object: its members (objects: in key
  // order, undefined ones left out) and how many were written.
  struct Frame {
    std::vector<const Any*> members;
    std::vector<const std::string*> keys;  // empty for an array
    std::size_t next = 0;
    char close = ']';
  };
  std::vector<Frame> open;
  const Any* v = &root;
  bool in_array = false;
  for (;;) {
    write_json_head(out, *v, in_array);
    if (v->kind() == Any::Kind::Array) {
      Frame f;
      for (const Any& e : v->as_array()) f.members.push_back(&e);
      open.push_back(std::move(f));
    } else if (v->kind() == Any::Kind::Object) {
      Frame f;
      f.close = '}';
      for (const auto& [k, e] : internal::js_key_order(v->as_object())) {
        if (e->is_undefined()) continue;
        f.keys.push_back(k);
        f.members.push_back(e);
      }
      open.push_back(std::move(f));
    }
    v = nullptr;
    // Looks for the next value to write. Finished frames are closed on the way, possibly several
    // in a row, as at the end of [[1]]. An empty container gets a frame too, and is closed here at
    // once.
    while (!open.empty() && !v) {
      Frame& f = open.back();
      if (f.next == f.members.size()) {
        out.push_back(f.close);
        open.pop_back();
        continue;
      }
      if (f.next) out.push_back(',');
      if (!f.keys.empty()) {
        write_json_string(out, *f.keys[f.next]);
        out.push_back(':');
      }
      // Taken from the parent frame for the value about to be written, since write_json_head
      // cannot see where that value sits.
      in_array = f.close == ']';
      v = f.members[f.next++];
    }
    if (!v) return;
  }
}

// A cursor p over borrowed text. The reading methods return false on bad input and may leave p and
// their output half advanced, so a failure has to end the whole parse unless the caller restores
// p, as str does for surrogates.
struct JsonParser {
  std::string_view s;
  std::size_t p = 0;

  void ws() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) p++;
  }
  bool lit(std::string_view w) {
    // substr cuts the length at the end of the text, so a truncated word such as "tru" compares
    // unequal without reading past the end.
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
      // Raw control characters must be escaped inside a string. Bytes from 0x80 up are copied as
      // they stand.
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
    // A leading zero ends the integer part. In "01" the 1 stays unread, and the caller then
    // rejects it for being neither a separator nor the end.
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
    // "-0" goes on to the double path because an integer cannot hold the sign of zero.
    if (integral && t != "-0") {
      std::int64_t v = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      // Integers beyond 2^53 in magnitude, or too large for 64 bits, fall through and become Real.
      // 9007199254740993 is thus read as the double 9007199254740992.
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
      // So 1e-400 becomes 0 and -1e400 becomes minus infinity.
      bool tiny = epos != std::string_view::npos && t[epos + 1] == '-';
      d = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
    } else if (r.ec != std::errc()) {
      return false;
    }
    out = Any(d);
    return true;
  }
  // A member's key and its colon.
  bool member_key(std::string& k) {
    ws();
    // str appends, and value() hands in a key it has just moved from, so the string has to be
    // emptied first.
    k.clear();
    if (!str(k)) return false;
    ws();
    if (p >= s.size() || s[p] != ':') return false;
    p++;
    return true;
  }
  bool scalar(Any& out) {
    // Reads without a bounds check; value() has made sure that a character is left.
    char c = s[p];
    if (c == 'n') {
      out = Any(nullptr);
      return lit("null");
    }
    if (c == 't') {
      out = Any(true);
      return lit("true");
    }
    if (c == 'f') {
      out = Any(false);
      return lit("false");
    }
    if (c == '"') {
      std::string v;
      if (!str(v)) return false;
      out = Any(std::move(v));
      return true;
    }
    return num(out);
  }
  // Arrays and objects being read are kept on a stack of their own, so
  // that deep nesting costs no recursion; a finished value goes into the
  // innermost open one.
  bool value(Any& out) {
    struct Open {
      Any v;
      std::string key;
    };
    std::vector<Open> open;
    for (;;) {
      ws();
      if (p >= s.size()) return false;
      Any v;
      char c = s[p];
      if (c == '[' || c == '{') {
        p++;
        ws();
        bool arr = c == '[';
        if (p < s.size() && s[p] == (arr ? ']' : '}')) {
          p++;
          v = arr ? Any(AnyArray{}) : Any(AnyObject{});
        } else {
          // The limit counts open containers that have content. An empty [] or {} is finished
          // above without going on the stack.
          if (open.size() >= kMaxAnyDepth) return false;
          open.push_back({arr ? Any(AnyArray{}) : Any(AnyObject{}), {}});
          if (!arr && !member_key(open.back().key)) return false;
          continue;
        }
      } else if (!scalar(v)) {
        return false;
      }
      // v is a finished value here. It is stored in the innermost open container; a comma then
      // goes back for the next value, while a closing bracket makes that container the finished
      // value and the loop stores it one level up.
      for (;;) {
        if (open.empty()) {
          out = std::move(v);
          return true;
        }
        Open& top = open.back();
        bool arr = top.v.kind() == Any::Kind::Array;
        if (arr)
          top.v.as_array().push_back(std::move(v));
        else
          internal::object_set(top.v.as_object(), std::move(top.key), std::move(v));
        ws();
        if (p < s.size() && s[p] == ',') {
          p++;
          // After a comma something must follow: in {"a":1,} member_key finds no quote, and in
          // [1,] the outer loop finds no value at the bracket.
          if (!arr && !member_key(top.key)) return false;
          break;
        }
        if (p >= s.size() || s[p] != (arr ? ']' : '}')) return false;
        p++;
        // Done once at the close, when all keys are in, instead of after each insertion.
        if (!arr) internal::js_normalize_keys(top.v.as_object());
        // top refers to the last stack entry, so its value is moved out before the pop destroys
        // it.
        v = std::move(top.v);
        open.pop_back();
      }
    }
  }
};

}  // namespace

std::string Any::to_json() const {
  std::string out;
  write_json(out, *this);
  return out;
}

bool Any::from_json(std::string_view text, Any& out) {
  JsonParser ps{text};
  Any v;
  if (!ps.value(v)) return false;
  ps.ws();
  // Only white space may follow the value, so "1 2" is refused. out is assigned after this check
  // and keeps its old value on failure.
  if (ps.p != text.size()) return false;
  out = std::move(v);
  return true;
}

namespace internal {

// Accepts plain decimal from 0 to 4294967294 with no leading zero: "0" and "42" pass, "01" and
// "4294967295" do not. The limit of ten characters also keeps v far from overflow.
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

// Index keys come first in numeric order, then the rest in insertion order: b, 10, a, 2 becomes 2,
// 10, b, a. The result points into obj and is valid only while obj is unchanged.
std::vector<std::pair<const std::string*, const Any*>> js_key_order(const AnyObject& obj) {
  std::vector<std::pair<const std::string*, const Any*>> idx, rest;
  for (const auto& [k, v] : obj) (is_array_index_key(k) ? idx : rest).emplace_back(&k, &v);
  if (!idx.empty()) {
    std::stable_sort(idx.begin(), idx.end(), [](auto& a, auto& b) {
      // Without leading zeros the shorter key is the smaller number, and keys of equal length
      // compare correctly as text, so no conversion is needed.
      return a.first->size() != b.first->size() ? a.first->size() < b.first->size() : *a.first < *b.first;
    });
    idx.insert(idx.end(), rest.begin(), rest.end());
    return idx;
  }
  return rest;
}

// Puts the entries themselves into the order that js_key_order reports, and leaves an object
// without index keys untouched.
void js_normalize_keys(AnyObject& obj) {
  bool any_idx = false;
  for (const auto& kv : obj)
    if (is_array_index_key(kv.first)) any_idx = true;
  if (!any_idx) return;
  std::stable_sort(obj.begin(), obj.end(), [](const auto& a, const auto& b) {
    bool ia = is_array_index_key(a.first), ib = is_array_index_key(b.first);
    if (ia != ib) return ia;
    // Two ordinary keys count as equivalent, and the stable sort then keeps their insertion order.
    if (!ia) return false;
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
}

// A repeated key takes the new value but keeps its first position: setting a, b, then a again
// leaves a in front. The search is linear in the number of entries.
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
