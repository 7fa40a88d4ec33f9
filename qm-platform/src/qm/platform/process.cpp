// Processes and sockets; see process.hpp.
#include "qm/platform/process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qm/platform/fd.hpp"

namespace qm::platform {

OsResult<PeerCredentials> peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return OsError::last();
  // An unconnected socket answers with uid and gid -1: there is no peer to
  // trust, so that is an error too.
  if (len != sizeof cred || cred.uid == static_cast<uid_t>(-1)) return OsError::from(ENOTCONN);
  return PeerCredentials{cred.uid, cred.gid, cred.pid};
}

OsResult<std::uint64_t> resident_size_from_statm(const char* text, std::uint64_t page_size) {
  const char* p = text;
  auto skip_spaces = [&] {
    while (*p == ' ') ++p;
  };
  auto read_number = [&](std::uint64_t* out) {
    if (*p < '0' || *p > '9') return false;
    std::uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      unsigned digit = static_cast<unsigned>(*p - '0');
      // Tests before multiplying, because unsigned overflow would wrap silently. With value
      // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes, while digit 6 lowers the
      // bound to 1844674407370955160 and fails.
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
    *out = value;
    return true;
  };
  // The first field is parsed only to move past it; a malformed one still fails the whole read.
  std::uint64_t size_pages = 0, resident_pages = 0;
  skip_spaces();
  if (!read_number(&size_pages)) return OsError::from(EINVAL);
  skip_spaces();
  if (!read_number(&resident_pages)) return OsError::from(EINVAL);
  // The zero test guards the division; a page size of zero then yields 0 bytes.
  if (page_size != 0 && resident_pages > UINT64_MAX / page_size) return UINT64_MAX;
  return resident_pages * page_size;
}

OsResult<std::uint64_t> resident_size_bytes() {
  UniqueFd fd(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!fd) return OsError::last();
  char buffer[256];
  std::size_t used = 0;
  // One byte stays reserved for the terminator that the parser relies on to stop. Short reads are
  // joined until end of file or a full buffer.
  while (used < sizeof buffer - 1) {
    ssize_t n = ::read(fd.get(), buffer + used, sizeof buffer - 1 - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError::last();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  buffer[used] = '\0';
  long page = ::sysconf(_SC_PAGESIZE);
  // With 4096-byte pages, "5000 1200 ..." gives 1200 * 4096 = 4915200 bytes.
  return resident_size_from_statm(buffer, page > 0 ? static_cast<std::uint64_t>(page) : 4096);
}

void keep_allocator_returnable() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

bool is_unix_stream_socket(int fd) {
  struct stat st {};
  // Invalid descriptors and non-sockets end here, before any socket option is asked for.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  // getsockopt overwrites the length with the size it stored, so it is set again before the second
  // call.
  len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return false;
  return true;
}

bool is_listening_socket(int fd) {
  int listening = 0;
  socklen_t len = sizeof listening;
  // A descriptor that is not a socket makes getsockopt fail, which counts as not listening, so no
  // fstat is needed.
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0;
}

}  // namespace qm::platform
