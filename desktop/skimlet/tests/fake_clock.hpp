// A clock for tests: waiting advances it at once by the time asked for, and
// every wait is counted.
#pragma once

#include "qm/skimlet/clock.hpp"

#include <functional>

namespace qm::skimlet::testing {

class FakeClock final : public Clock {
 public:
  Duration now() override { return now_; }
  void wait(Duration d, std::span<const int> = {}) override {
    ++waits;
    now_ += d;
    if (on_wait) on_wait();
  }
  int waits = 0;
  std::function<void()> on_wait;

 private:
  Duration now_ = std::chrono::seconds(1000);
};

}  // namespace qm::skimlet::testing
