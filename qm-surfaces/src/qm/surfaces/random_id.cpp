// SipHash-1-3 keyed by per-thread kernel randomness over a global counter.
#include "qm/surfaces/random_id.hpp"

#include "qm/platform/random.hpp"

#include <atomic>

namespace qm::surfaces {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

struct ThreadKeys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  ThreadKeys() {
    std::uint64_t k[2] = {0, 0};
    if (!platform::random_bytes(k, sizeof k)) {
      // The kernel refused: fall back to the device word reader, which never fails.
      k[0] = platform::urandom_u64();
      k[1] = platform::urandom_u64();
    }
    k0 = k[0];
    k1 = k[1];
  }
};

std::atomic<std::uint64_t> counter{0};

}  // namespace

std::uint64_t siphash13_u64(std::uint64_t k0, std::uint64_t k1, std::uint64_t m) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // One 8-byte block (the message), then the final block holding only the
  // length byte (8) in its top byte.
  s.v3 ^= m;
  s.round();
  s.v0 ^= m;
  const std::uint64_t b = std::uint64_t(8) << 56;
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t random_u64() {
  thread_local ThreadKeys keys;
  const std::uint64_t k0 = keys.k0;
  const std::uint64_t k1 = keys.k1;
  ++keys.k0;
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return siphash13_u64(k0, k1, n);
}

std::string random_id(std::size_t n) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(n, 'a');
  for (char& c : out) c = alphabet[random_u64() % 36];
  return out;
}

}  // namespace qm::surfaces
