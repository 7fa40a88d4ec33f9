// The clock a connection's timers go by (the time limit of a client's
// unfinished message, the writer's stall watch): the steady clock in the
// daemon, one that a test steps in the connection layer's tests.
#pragma once

#include <memory>

#include "qm/runtime/duration.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::ipc {

// Thread safety: called from the connections' strands, several at once.
class ConnClock {
 public:
  virtual ~ConnClock() = default;
  virtual runtime::TimePoint now() = 0;
  // Returns once now() has reached `t`; cancellable.
  virtual runtime::Awaitable<void> sleep_until(runtime::TimePoint t) = 0;
};

// The steady clock (one shared instance).
std::shared_ptr<ConnClock> steady_conn_clock();

}  // namespace qm::ipc
