// Ed25519 signature checking (RFC 8032) through OpenSSL, and the pinned keys
// that signed decision bundles are checked against.
//
// Thread safety: pure functions; the key set is built once at start and
// only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::decision {

// One trusted bundle-signing key: its id and its Ed25519 public key.
struct PinnedKey {
  std::string kid;
  std::array<std::uint8_t, 32> key{};
  friend bool operator==(const PinnedKey&, const PinnedKey&) = default;
};

// In the order given at start, duplicates included (the first of an id
// wins). Never changes.
using PinnedKeySet = std::vector<PinnedKey>;

// True when `signature` (it must be 64 bytes) is a valid Ed25519 signature
// of `message` under `public_key`. False as well when the key's 32 bytes do
// not decode to a point of the curve.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature);

}  // namespace qm::decision
