// Random bytes from the kernel; see random.hpp.
#include "qm/platform/random.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "qm/platform/fd.hpp"

namespace qm::platform {

namespace {
// Reads exactly `size` bytes from /dev/urandom, repeating interrupted and
// short reads. Gives the number of bytes read before a failure or the end.
std::size_t read_urandom(unsigned char* out, std::size_t size, int* error) {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) {
    *error = errno;
    return 0;
  }
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd.get(), out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      break;
    }
    if (n == 0) {
      *error = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}
}  // namespace

OsResult<void> random_bytes(void* data, std::size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) break;
      return OsError::last();
    }
    done += static_cast<std::size_t>(n);
  }
  if (done < size) {
    int error = 0;
    if (read_urandom(out + done, size - done, &error) != size - done) return OsError::from(error);
  }
  return {};
}

std::uint64_t u64_from_bytes_le(const unsigned char (&bytes)[8]) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
  return word;
}

std::uint64_t urandom_u64() {
  unsigned char bytes[8] = {};
  int error = 0;
  read_urandom(bytes, sizeof bytes, &error);
  return u64_from_bytes_le(bytes);
}

}  // namespace qm::platform
