// What the daemon asks the kernel about processes and sockets.
//
// - `peer_credentials`: who is on the other end of a connected Unix socket
//   (SO_PEERCRED). An error means the peer cannot be identified; callers must
//   refuse such a peer rather than guess.
// - `resident_size_bytes`: the process's resident memory, from
//   /proc/self/statm; may fail.
// - `release_free_memory`: hands the memory the allocator holds free back
//   to the system, so that the resident size counts what is in use;
//   `keep_allocator_returnable` sets the allocator up so that it can.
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

// glibc keeps freed memory in its arenas (and in the middle of a heap,
// under live chunks) rather than returning it; malloc_trim(0) gives every
// free page of every arena back. Takes each arena's lock in turn: a few
// milliseconds on a large heap, so call it when memory was freed, not on
// every request.
void release_free_memory();

// Fixes glibc's mmap threshold at 1 MiB. Left to itself glibc raises the
// threshold (up to 32 MiB) after a large block is freed, and with it the
// size a thread arena's free top must reach before it is returned (twice
// the threshold); malloc_trim does not trim an arena's top, so after one
// large document tens of MiB stayed resident in the worker threads' arenas
// however often it was called. With the threshold fixed, blocks of 1 MiB
// and more are mapped and unmapped on their own, and arenas return their
// free top past 128 KiB. Call once at start, before the threads.
void keep_allocator_returnable();

bool is_unix_stream_socket(int fd);
// Whether a socket listens (accepts connections); false for anything else.
bool is_listening_socket(int fd);

}  // namespace qm::platform
