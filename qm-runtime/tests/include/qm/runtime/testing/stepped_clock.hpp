// A clock a test steps by hand, for the tasks whose timer machines go by a
// TimerClock: the test sees who sleeps until when, moves the clock, and the
// sleepers whose time has come wake.
#pragma once

#include <chrono>
#include <map>
#include <mutex>

#include "qm/runtime/duration.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/runtime/watch.hpp"

namespace qm::runtime::testing {

// A sleeper wakes once the clock has been moved to its time, and the test
// sees who sleeps until when, so that it knows a timer has taken a step
// before it takes the next.
class SteppedClock final : public TimerClock {
 public:
  static constexpr TimePoint START = TimePoint(std::chrono::hours(1));

  TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Awaitable<void> sleep_until(TimePoint t) override {
    Watch<int>::Receiver moved = moved_.subscribe();
    Asleep asleep(*this, t);
    while (now() < t) co_await moved.changed();
  }
  void advance(Nanos d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    moved_.publish(0);
  }
  // How many sleep until `t`.
  std::size_t asleep_until(TimePoint t) const {
    std::lock_guard lock(mu_);
    auto it = sleepers_.find(t);
    return it == sleepers_.end() ? 0 : it->second;
  }

 private:
  // Counts a sleeper for as long as it sleeps, an abort included.
  class Asleep {
   public:
    Asleep(SteppedClock& clock, TimePoint t) : clock_(clock), t_(t) {
      std::lock_guard lock(clock_.mu_);
      ++clock_.sleepers_[t_];
    }
    ~Asleep() {
      std::lock_guard lock(clock_.mu_);
      if (--clock_.sleepers_[t_] == 0) clock_.sleepers_.erase(t_);
    }
    Asleep(Asleep const&) = delete;
    Asleep& operator=(Asleep const&) = delete;

   private:
    SteppedClock& clock_;
    TimePoint t_;
  };

  mutable std::mutex mu_;
  TimePoint now_ = START;
  std::map<TimePoint, std::size_t> sleepers_;
  Watch<int>::Sender moved_ = Watch<int>::create(0).first;
};

}  // namespace qm::runtime::testing
