// The daemon's one short fingerprint: 16 lower-case hex digits, the first
// 8 bytes of the SHA-256 digest of some bytes. It names three things:
//   - the access token, as local clients present it ("fp" in a protocol 2
//     hello and a protocol 1 opening), so that the token itself never
//     travels over the workspace socket;
//   - a document's state, as "sv" (of the encoded state vector);
//   - a workspace, in the name of its socket (of the normalized path).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm::protocol {

// The length of every fingerprint.
inline constexpr std::size_t FINGERPRINT_CHARS = 16;

// The digest is wiped from the stack before returning, as the bytes may be
// a secret. Throws std::bad_alloc when the digest cannot be computed (the
// library could not allocate its context): there is no fingerprint to
// answer, and a made-up one could be matched.
std::string fingerprint_of(std::span<const std::uint8_t> bytes);
std::string fingerprint_of(std::string_view bytes);

}  // namespace qm::protocol
