// Owned file descriptors; see fd.hpp.
#include "qm/platform/fd.hpp"

#include <unistd.h>

namespace qm::platform {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);  // close(2) is not retried on EINTR on Linux
  fd_ = fd;
}

}  // namespace qm::platform
