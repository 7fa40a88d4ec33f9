// Bytes as lower-case hexadecimal, for comparing encodings with the fixtures
// printed by the yjs scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ycrdt::testing {

inline std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

}  // namespace ycrdt::testing
