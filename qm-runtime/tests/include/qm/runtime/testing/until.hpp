// Waiting in tests for a condition that another task or thread makes true
// (a peer's frame arrived, a session went live, a subscription ended), when
// nothing announces it. The limits are safety nets for a broken test, never
// the measure of what is tested: a verdict comes from the state reached,
// not from how long it took.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "qm/runtime/duration.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::runtime::testing {

// Polls `pred` every `every` until it holds (true) or `limit` has passed
// (false), sleeping on the calling coroutine's executor in between.
inline Awaitable<bool> until(std::function<bool()> pred, std::chrono::milliseconds limit = std::chrono::minutes(1),
                             std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) co_return false;
    co_await sleep_for(every);
  }
  co_return true;
}

// The same for a test's own thread (never a worker of the runtime whose
// tasks make `pred` true): blocks, looking every millisecond. `pred` may
// drive the system as it looks (announce the next change, take the events
// that came): the wait is then a test that repeats a step until the state
// it waits for is reached, however many steps that takes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qm::runtime::testing
