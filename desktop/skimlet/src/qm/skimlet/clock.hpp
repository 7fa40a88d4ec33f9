// The time source of skimlet's bounded waits. The program uses the real
// monotonic clock; tests hand in a clock of their own to step the waits
// without spending the time.
#pragma once

#include <chrono>
#include <span>

namespace qm::skimlet {

using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Time since an arbitrary fixed point.
  virtual Duration now() = 0;
  // Waits `d`. The real clock returns early when one of `wake` (file
  // descriptors) becomes readable or hangs up, so a caller that polls a
  // process notices its output or its end at once.
  virtual void wait(Duration d, std::span<const int> wake = {}) = 0;
};

// The steady clock and poll(2).
Clock& real_clock();

}  // namespace qm::skimlet
