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

// The fingerprint of bytes fed piece by piece, for bytes of which only a
// part changes from one fingerprint to the next: a copy of the stream keeps
// the digest's state after what was fed so far, and feeding on from it
// skips hashing that prefix again. Its fingerprint is fingerprint_of's of
// all the bytes fed, in order.
//
// Construction, copies, feeding and finish throw std::bad_alloc when the library
// cannot allocate or run its context (as fingerprint_of does).
class FingerprintStream {
public:
  FingerprintStream();
  FingerprintStream(const FingerprintStream& other);
  FingerprintStream& operator=(const FingerprintStream& other);
  ~FingerprintStream();

  void feed(std::span<const std::uint8_t> bytes);
  // The fingerprint of everything fed; the stream is spent, and takes
  // another's state (an assignment) before it is fed again.
  std::string finish();

private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace qm::protocol
