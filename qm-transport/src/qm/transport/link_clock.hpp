// The clock a link's timers go by (its Pings and its silence watch): the
// steady clock in the daemon, one that a test steps in the transport's
// tests. Also the Ping schedule that sleeps on it.
#pragma once

#include "qm/runtime/duration.hpp"
#include "qm/runtime/sync.hpp"
#include "qm/runtime/wait.hpp"

#include <memory>

namespace qm::transport {

// Thread safety: called from the links' strands, several links at once.
class LinkClock {
 public:
  virtual ~LinkClock() = default;
  virtual runtime::TimePoint now() = 0;
  // Returns once now() has reached `t`; cancellable.
  virtual runtime::Awaitable<void> sleep_until(runtime::TimePoint t) = 0;
};

// The steady clock (one shared instance).
std::shared_ptr<LinkClock> steady_link_clock();

namespace detail {

// Leaves a permit in `due` for each Ping as it falls due: every `period`
// from `opened` on. Pings that fall due while the pump has not taken the
// permit (it waits for room in the incoming queue) make one Ping, not one
// each. Runs until aborted.
runtime::Awaitable<void> tick_pings(std::shared_ptr<LinkClock> clock, runtime::TimePoint opened,
                                    runtime::Nanos period, runtime::Notify due);

}  // namespace detail
}  // namespace qm::transport
