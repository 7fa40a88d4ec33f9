// Internal helpers: UTF-8 / UTF-16 conversions as JavaScript strings see
// them, and JavaScript object key order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ycrdt/any.hpp"

namespace ycrdt::internal {

inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length in bytes of the UTF-8 sequence starting with lead byte c (valid
// UTF-8 assumed).
inline std::size_t utf8_seq_len(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

// True when every byte is ASCII (eight bytes at a time).
inline bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t acc = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
  }
  for (; n > 0; p++, n--) acc |= static_cast<unsigned char>(*p);
  return (acc & 0x8080808080808080ULL) == 0;
}

// UTF-16 length of valid UTF-8.
inline std::uint32_t utf16_len(std::string_view s) {
  std::uint32_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

// Replaces invalid UTF-8 the way TextDecoder (WHATWG, non-fatal) does:
// each maximal invalid subpart becomes one U+FFFD.
std::string sanitize_utf8(std::string_view in);
// True when `in` is valid UTF-8.
bool valid_utf8(std::string_view in);

bool is_array_index_key(std::string_view k);
// Members in the order JavaScript's Object.keys lists them.
std::vector<std::pair<const std::string*, const Any*>> js_key_order(const AnyObject& obj);
// Reorders members into JavaScript's own-key order (index keys first).
void js_normalize_keys(AnyObject& obj);
// obj[key] = value (keeps the first position of a repeated key).
void object_set(AnyObject& obj, std::string key, Any value);

}  // namespace ycrdt::internal
