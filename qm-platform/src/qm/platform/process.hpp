// What the daemon asks the kernel about processes and sockets.
//
// - `peer_credentials`: who is on the other end of a connected Unix socket
//   (SO_PEERCRED). An error means the peer cannot be identified; callers must
//   refuse such a peer rather than guess.
// - `resident_size_bytes`: the process's resident memory, from
//   /proc/self/statm; may fail.
// - `is_unix_stream_socket`: whether a descriptor is a Unix-domain stream
//   socket (fstat, then SO_TYPE and SO_DOMAIN).
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "qm/platform/os_error.hpp"

namespace qm::platform {

struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

OsResult<PeerCredentials> peer_credentials(int fd);

OsResult<std::uint64_t> resident_size_bytes();

// Reads the resident page count (the second field) out of a statm text and
// multiplies it by the page size, saturating. Empty optional-like error on a
// malformed text.
OsResult<std::uint64_t> resident_size_from_statm(const char* text, std::uint64_t page_size);

bool is_unix_stream_socket(int fd);

}  // namespace qm::platform
