// Random bytes from the kernel.
//
// `random_bytes` fills a buffer from getrandom(2) (falling back to
// /dev/urandom on kernels without it) and reports failure. `urandom_u64` is the
// daemon's small random word for session ids, nonces and presence client ids:
// it reads exactly 8 bytes from /dev/urandom, the first byte read becoming the
// least significant one; it never fails, and bytes it could not read stay 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qm/platform/os_error.hpp"

namespace qm::platform {

OsResult<void> random_bytes(void* data, std::size_t size);

std::uint64_t urandom_u64();

// The byte-order rule of `urandom_u64`, apart from the device: the first
// byte becomes the least significant one.
std::uint64_t u64_from_bytes_le(const unsigned char (&bytes)[8]);

}  // namespace qm::platform
