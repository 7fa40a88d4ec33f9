// Waiting in tests for a condition that another task or thread makes true
// (a peer's frame arrived, a session went live), when nothing announces it.
#pragma once

#include <chrono>
#include <functional>

#include "qm/runtime/duration.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::runtime::testing {

// Polls `pred` every `every` until it holds (true) or `limit` has passed
// (false). The limit is a safety net for a broken test, never the measure of
// what is tested.
inline Awaitable<bool> until(std::function<bool()> pred, std::chrono::milliseconds limit = std::chrono::minutes(1),
                             std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) co_return false;
    co_await sleep_for(every);
  }
  co_return true;
}

}  // namespace qm::runtime::testing
