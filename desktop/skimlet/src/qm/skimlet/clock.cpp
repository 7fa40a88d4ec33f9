// The real clock.
#include "qm/skimlet/clock.hpp"

#include <cerrno>
#include <ctime>
#include <vector>

#include <poll.h>

namespace qm::skimlet {
namespace {

class RealClock final : public Clock {
 public:
  Duration now() override { return std::chrono::steady_clock::now().time_since_epoch(); }

  void wait(Duration d, std::span<const int> wake) override {
    const Duration until = now() + d;
    std::vector<pollfd> fds;
    for (int fd : wake)
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    for (;;) {
      const Duration left = until - now();
      if (left <= Duration::zero()) return;
      // Round up, so a wait never ends before its time for want of a millisecond.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      const int r = ::poll(fds.data(), fds.size(), static_cast<int>(ms));
      if (r > 0) return;
      if (r < 0 && errno != EINTR) return;
    }
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace qm::skimlet
