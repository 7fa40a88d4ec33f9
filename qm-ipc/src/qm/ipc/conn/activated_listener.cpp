// Socket takeover at start; see activated_listener.hpp.
#include "qm/ipc/conn/activated_listener.hpp"

#include <algorithm>
#include <cstdint>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "qm/platform/activation.hpp"
#include "qm/platform/process.hpp"

namespace qm::ipc {

using platform::UniqueFd;

namespace {

constexpr int LISTEN_FDS_START = 3;

bool make_non_blocking(int fd) {
  int on = 1;
  return ::ioctl(fd, FIONBIO, &on) == 0;
}

bool adoptable(int fd, int lock_fd) { return fd != lock_fd && platform::is_unix_stream_socket(fd); }

// Descriptors at or above the open-file limit cannot be open; an announced
// count far beyond it is not walked one descriptor at a time.
std::int64_t descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return static_cast<std::int64_t>(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
  }
  long max = ::sysconf(_SC_OPEN_MAX);
  return max > 0 ? max : 1024;
}

}  // namespace

std::optional<ActivatedListener> take_activated_listener(int lock_fd) {
  if (std::optional<int> count = platform::listen_fds_for_this_process()) {
    // Once the announcement is ours, the launch agent is not asked.
    ActivatedListener taken;
    const std::int64_t last = std::min<std::int64_t>(std::int64_t{LISTEN_FDS_START} + *count - 1,
                                                     descriptor_limit() - 1);
    for (std::int64_t fd = LISTEN_FDS_START + 1; fd <= last; ++fd) {
      if (adoptable(static_cast<int>(fd), lock_fd)) taken.inherited.emplace_back(static_cast<int>(fd));
    }
    if (!adoptable(LISTEN_FDS_START, lock_fd)) return std::nullopt;  // adopted ones close here
    taken.listener.reset(LISTEN_FDS_START);
    if (!make_non_blocking(taken.listener.get())) {
      taken.inherited.clear();
      taken.listener.reset();
      return std::nullopt;
    }
    for (auto& fd : taken.inherited) {
      if (!make_non_blocking(fd.get())) {
        taken.inherited.clear();
        taken.listener.reset();
        return std::nullopt;
      }
    }
    return taken;
  }

  auto launched = platform::launch_activate_socket("Listeners");
  if (!launched.has_value() || launched->empty()) return std::nullopt;
  // Only the first socket is used; further ones stay open, unused.
  int first = launched->front();
  if (first < 0 || !adoptable(first, lock_fd)) return std::nullopt;
  ActivatedListener taken;
  taken.listener.reset(first);
  if (!make_non_blocking(first)) return std::nullopt;
  return taken;
}

}  // namespace qm::ipc
