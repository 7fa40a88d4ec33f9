// Compact writer. Iterative over the string bytes and over nesting.
#include "qm/json/write.hpp"

#include <array>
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

// What each byte is written as: `size` 0 for a byte written as it is.
struct Escape {
  char text[6] = {};
  std::uint8_t size = 0;
};

constexpr std::array<Escape, 256> make_escapes() {
  constexpr char hex[] = "0123456789abcdef";
  std::array<Escape, 256> table{};
  for (unsigned c = 0; c < 0x20; ++c) table[c] = Escape{{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]}, 6};
  const auto shortly = [&](unsigned char c, char letter) { table[c] = Escape{{'\\', letter}, 2}; };
  shortly('"', '"');
  shortly('\\', '\\');
  shortly('\b', 'b');
  shortly('\f', 'f');
  shortly('\n', 'n');
  shortly('\r', 'r');
  shortly('\t', 't');
  return table;
}

constexpr std::array<Escape, 256> ESCAPES = make_escapes();

const Escape& escape_of(char c) { return ESCAPES[static_cast<unsigned char>(c)]; }

// The place of the first byte of `s` from `i` on that needs an escape, or
// the end.
std::size_t next_to_escape(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    if (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!any_to_escape(w)) {
        i += 8;
        continue;
      }
    }
    if (escape_of(s[i]).size != 0) return i;
    ++i;
  }
  return s.size();
}

}  // namespace

std::size_t escaped_size(std::string_view s) {
  std::size_t size = s.size();
  for (std::size_t i = next_to_escape(s, 0); i < s.size(); i = next_to_escape(s, i + 1))
    size += escape_of(s[i]).size - 1u;
  return size;
}

void write_escaped(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = next_to_escape(s, 0); i < s.size(); i = next_to_escape(s, i + 1)) {
    out.append(s.data() + run, i - run);
    const Escape& e = escape_of(s[i]);
    out.append(e.text, e.size);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void escape_in_place(std::string& s, std::size_t from) {
  // What the escapes add: most long texts need none, and then this one
  // pass reading the text is all.
  const std::string_view text = s;
  std::size_t added = 0;
  for (std::size_t i = next_to_escape(text, from); i < text.size(); i = next_to_escape(text, i + 1))
    added += escape_of(text[i]).size - 1u;
  const std::size_t end = s.size();
  if (added == 0) return;
  // From the back, each byte moved once to its final place: the write
  // position stays ahead of the read position until the text's first
  // escape (the last met) is written, and the bytes before it already
  // stand where they belong.
  s.resize(end + added);
  char* d = s.data();
  std::size_t src = end;
  std::size_t dst = end + added;
  while (dst != src) {
    if (src - from >= 8) {
      std::uint64_t w;
      std::memcpy(&w, d + src - 8, 8);
      if (!any_to_escape(w)) {
        src -= 8;
        dst -= 8;
        std::memcpy(d + dst, &w, 8);
        continue;
      }
    }
    const char c = d[--src];
    const Escape& e = escape_of(c);
    if (e.size == 0) {
      d[--dst] = c;
    } else {
      dst -= e.size;
      std::memcpy(d + dst, e.text, e.size);
    }
  }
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
