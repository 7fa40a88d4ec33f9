// Random identifiers for page ids, version ids and whiteboard seeds.
//
// `random_u64` is SipHash-1-3 of a process-wide counter under a per-thread
// key pair drawn once from the kernel (the first key advancing by one on each
// call). Cheap, unpredictable enough for identifiers, not meant for secrets.
// Thread safety: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::surfaces {

std::uint64_t random_u64();

// n characters (n >= 1; 0 gives the empty text) of a-z and 0-9, each the
// alphabet's character at random_u64() % 36.
std::string random_id(std::size_t n);

// SipHash-1-3 of the 8 little-endian bytes of `message` under (k0, k1).
// Exposed for tests against reference vectors.
std::uint64_t siphash13_u64(std::uint64_t k0, std::uint64_t k1, std::uint64_t message);

}  // namespace qm::surfaces
