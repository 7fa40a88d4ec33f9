// The clock a link's timers go by (the answer timeouts of its handshake,
// its Pings and its silence watch): the steady clock in the daemon, one that
// a test steps in the transport's tests. Also the Ping schedule that sleeps
// on it.
#pragma once

#include "qm/runtime/duration.hpp"
#include "qm/runtime/sync.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/runtime/wait.hpp"

#include <memory>

namespace qm::transport {

// Called from the links' strands, several links at once.
using LinkClock = runtime::TimerClock;

namespace detail {

// Leaves a permit in `due` for each Ping as it falls due: every `period`
// from `opened` on. Pings that fall due while the pump has not taken the
// permit (it waits for room in the incoming queue) make one Ping, not one
// each. Runs until aborted.
runtime::Awaitable<void> tick_pings(std::shared_ptr<LinkClock> clock, runtime::TimePoint opened,
                                    runtime::Nanos period, runtime::Notify due);

}  // namespace detail
}  // namespace qm::transport
