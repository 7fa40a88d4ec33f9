// The daemon's five-second tick: release the warm sessions that are no
// longer needed, drop the service peers' outdated awareness, keep the
// memory budget, hand freed memory back, and decide
// on idle exit.
#pragma once

#include <cstdint>
#include <optional>

#include "qm/daemon/budget.hpp"
#include "qm/runtime/duration.hpp"

namespace qm::ipc {
class IpcServer;
}
namespace qm::session {
class SessionManager;
}

namespace qm::daemon {

inline constexpr std::chrono::seconds TICK_INTERVAL{5};

// True exactly when idle exit is configured, no client is connected, no
// warm session is registered (ended ones count) and the last IPC activity
// lies at least `idle_exit_seconds` before `now` (a later one counts as no
// time).
bool idle_exit_due(std::optional<std::uint64_t> idle_exit_seconds, std::uint64_t clients, std::size_t sessions,
                   runtime::TimePoint last_activity, runtime::TimePoint now);

struct TickSettings {
  std::optional<std::uint64_t> memory_budget;  // bytes
  std::optional<std::uint64_t> idle_exit_seconds;
  ProcessMemory memory;  // read and called only when set
};

// One tick's work, in order: sweep the sessions at `now`, drop the peers'
// awareness states outdated at `now`, the budget pass
// when a budget is set, hand freed memory back when `idle_release` says it
// is due, then the idle-exit check (so that a last session the sweep
// released does not delay the exit by a tick). Answers whether the daemon
// should stop for idleness.
bool run_tick(const ipc::IpcServer& server, session::SessionManager& sessions, const TickSettings& settings,
              IdleRelease& idle_release, runtime::TimePoint now);

}  // namespace qm::daemon
