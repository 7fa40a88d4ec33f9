// Compact writer. Iterative over the string bytes and over nesting.
#include "qm/json/write.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace qm::json {

namespace {

constexpr std::uint64_t ONES = 0x0101010101010101ull;
constexpr std::uint64_t HIGHS = 0x8080808080808080ull;

// Whether any of the eight bytes of `w` needs an escape: below 0x20, '"'
// or '\\' (bit tricks on whole words: a long text is mostly plain, and a
// test per word instead of per byte is what makes writing it cheap).
bool any_to_escape(std::uint64_t w) {
  const std::uint64_t below_space = (w - ONES * 0x20) & ~w;
  const std::uint64_t q = w ^ (ONES * '"');
  const std::uint64_t b = w ^ (ONES * '\\');
  return ((below_space | ((q - ONES) & ~q) | ((b - ONES) & ~b)) & HIGHS) != 0;
}

}  // namespace

void write_escaped(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!any_to_escape(w)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - 1 - run);
    run = i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  write_escaped(out, s);
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  write_string(out, s);
  return out;
}

void write_to(std::string& out, const Value& root) {
  // One frame per open array or object: where its members stand and the
  // next one to write (values from a collaborator's document can nest many
  // thousands of levels, so nesting costs no recursion).
  struct Frame {
    const Array* array = nullptr;
    std::size_t index = 0;
    Object::const_iterator next, end;
    bool first = true;
  };
  std::vector<Frame> open;
  const Value* v = &root;
  while (v) {
    switch (v->kind()) {
      case Kind::null: out += "null"; break;
      case Kind::boolean: out += *v->as_bool() ? "true" : "false"; break;
      case Kind::number: out += v->as_number()->text; break;
      case Kind::string: write_string(out, *v->as_string()); break;
      case Kind::array: {
        out.push_back('[');
        Frame f;
        f.array = v->as_array();
        open.push_back(f);
        break;
      }
      case Kind::object: {
        out.push_back('{');
        Frame f;
        f.next = v->as_object()->begin();
        f.end = v->as_object()->end();
        open.push_back(f);
        break;
      }
    }
    v = nullptr;
    while (!open.empty() && !v) {
      Frame& f = open.back();
      const bool done = f.array ? f.index == f.array->size() : f.next == f.end;
      if (done) {
        out.push_back(f.array ? ']' : '}');
        open.pop_back();
        continue;
      }
      if (!f.first) out.push_back(',');
      f.first = false;
      if (f.array) {
        v = &(*f.array)[f.index++];
      } else {
        write_string(out, f.next->first);
        out.push_back(':');
        v = &f.next->second;
        ++f.next;
      }
    }
  }
}

std::string write(const Value& v) {
  std::string out;
  write_to(out, v);
  return out;
}

}  // namespace qm::json
