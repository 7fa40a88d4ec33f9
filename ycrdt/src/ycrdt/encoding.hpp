// Byte-level encoding as lib0 does it (var-uints, lib0's sign-magnitude
// var-ints, length-prefixed strings and buffers, big-endian floats, the Any
// encoding). The decoder never throws: a failed read sets `failed` and
// returns a harmless value, and callers check `failed` once at the end.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ycrdt/any.hpp"

namespace ycrdt::internal {

// Largest integer lib0 reads from a var-uint (Number.MAX_SAFE_INTEGER).
inline constexpr std::uint64_t kMaxSafe = (std::uint64_t(1) << 53) - 1;

class Encoder {
public:
  std::vector<std::uint8_t> buf;

  void u8(std::uint8_t v) { buf.push_back(v); }
  void var_uint(std::uint64_t v) {
    while (v > 0x7F) {
      buf.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
      v >>= 7;
    }
    buf.push_back(static_cast<std::uint8_t>(v));
  }
  // lib0 writeVarInt: first byte holds continue bit, sign bit and 6 bits.
  void var_int(std::int64_t v, bool negative_zero = false) {
    bool neg = v < 0 || negative_zero;
    std::uint64_t n = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
    buf.push_back(static_cast<std::uint8_t>((n > 0x3F ? 0x80 : 0) | (neg ? 0x40 : 0) | (n & 0x3F)));
    n >>= 6;
    while (n > 0) {
      buf.push_back(static_cast<std::uint8_t>((n > 0x7F ? 0x80 : 0) | (n & 0x7F)));
      n >>= 7;
    }
  }
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    buf.insert(buf.end(), b, b + n);
  }
  void var_string(std::string_view s) {
    var_uint(s.size());
    bytes(s.data(), s.size());
  }
  void var_buf(std::span<const std::uint8_t> b) {
    var_uint(b.size());
    bytes(b.data(), b.size());
  }
  void f32(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int i = 3; i >= 0; i--) u8(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  void f64(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    for (int i = 7; i >= 0; i--) u8(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  void i64(std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 7; i >= 0; i--) u8(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  // Writes a value of any depth (no recursion).
  void any(const Any& v);
  // Writes one value; of an array or object only its tag and size.
  void any_head(const Any& v);
};

class Decoder {
public:
  explicit Decoder(std::span<const std::uint8_t> d) : data(d) {}
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  bool failed = false;

  bool has_content() const { return pos < data.size(); }
  std::uint8_t u8() {
    if (pos >= data.size()) {
      failed = true;
      return 0;
    }
    return data[pos++];
  }
  std::uint64_t var_uint() {
    std::uint64_t num = 0;
    int shift = 0;
    while (pos < data.size()) {
      std::uint8_t r = data[pos++];
      if (shift > 56) {
        failed = true;
        return 0;
      }
      num |= static_cast<std::uint64_t>(r & 0x7F) << shift;
      shift += 7;
      if (r < 0x80) {
        if (num > kMaxSafe) {
          failed = true;
          return 0;
        }
        return num;
      }
      if (num > kMaxSafe) {
        failed = true;
        return 0;
      }
    }
    failed = true;
    return 0;
  }
  // Returns magnitude and sign separately so that -0 survives.
  std::int64_t var_int(bool* negative_zero = nullptr) {
    if (pos >= data.size()) {
      failed = true;
      return 0;
    }
    std::uint8_t r = data[pos++];
    std::uint64_t num = r & 0x3F;
    bool neg = (r & 0x40) != 0;
    int shift = 6;
    if (r & 0x80) {
      while (true) {
        if (pos >= data.size() || shift > 56) {
          failed = true;
          return 0;
        }
        r = data[pos++];
        num |= static_cast<std::uint64_t>(r & 0x7F) << shift;
        shift += 7;
        if (num > kMaxSafe) {
          failed = true;
          return 0;
        }
        if (r < 0x80) break;
      }
    }
    if (negative_zero) *negative_zero = neg && num == 0;
    auto v = static_cast<std::int64_t>(num);
    return neg ? -v : v;
  }
  std::span<const std::uint8_t> var_buf() {
    std::uint64_t n = var_uint();
    if (failed || n > data.size() - pos) {
      failed = true;
      return {};
    }
    auto s = data.subspan(pos, n);
    pos += n;
    return s;
  }
  // Decodes UTF-8 as TextDecoder would (invalid sequences become U+FFFD).
  std::string var_string();
  float f32() {
    if (data.size() - pos < 4) {
      failed = true;
      pos = data.size();
      return 0;
    }
    std::uint32_t u = 0;
    for (int i = 0; i < 4; i++) u = (u << 8) | data[pos++];
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  double f64() {
    if (data.size() - pos < 8) {
      failed = true;
      pos = data.size();
      return 0;
    }
    std::uint64_t u = 0;
    for (int i = 0; i < 8; i++) u = (u << 8) | data[pos++];
    double d;
    std::memcpy(&d, &u, 8);
    return d;
  }
  std::int64_t i64() {
    if (data.size() - pos < 8) {
      failed = true;
      pos = data.size();
      return 0;
    }
    std::uint64_t u = 0;
    for (int i = 0; i < 8; i++) u = (u << 8) | data[pos++];
    return static_cast<std::int64_t>(u);
  }
  // Reads a value of up to kMaxAnyDepth levels (no recursion).
  Any any();
};

}  // namespace ycrdt::internal
