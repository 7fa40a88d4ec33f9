// The tick's work; see tick.hpp.
#include "qm/daemon/tick.hpp"

#include "qm/ipc/conn/reply_buffers.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/session/manager.hpp"

namespace qm::daemon {

bool idle_exit_due(std::optional<std::uint64_t> idle_exit_seconds, std::uint64_t clients, std::size_t sessions,
                   runtime::TimePoint last_activity, runtime::TimePoint now) {
  if (!idle_exit_seconds || clients != 0 || sessions != 0) return false;
  // Without the clamp, activity recorded after `now` was taken would give a negative span. With
  // activity 2 s after `now`, idle is 0, which meets a limit of 0 but no longer one.
  const runtime::Nanos idle = now > last_activity ? now - last_activity : runtime::Nanos::zero();
  // The limit is a 64-bit count of seconds, which can exceed what nanoseconds hold; saturating
  // keeps a huge limit long instead of overflowing.
  return idle >= runtime::to_nanos_saturating(runtime::LongDuration::from_seconds(*idle_exit_seconds));
}

bool run_tick(const ipc::IpcServer& server, session::SessionManager& sessions, const TickSettings& settings,
              IdleRelease& idle_release, runtime::TimePoint now) {
  // Must be read before the sweep, or `due` below could not see that the sweep released sessions.
  const std::size_t registered_before = sessions.session_count();
  sessions.sweep_surfaces(now);
  sessions.expire_peer_awareness(now);
  if (settings.memory_budget && settings.memory.resident_size && settings.memory.release_free) {
    enforce_memory_budget(sessions, *settings.memory_budget, settings.memory);
  }
  // `clients` before `last_activity`: a connection records its activity
  // before it stops counting, so a count of 0 comes with the newest time.
  const std::uint64_t clients = server.clients.load();
  const std::size_t registered = sessions.session_count();
  const runtime::TimePoint last_activity = server.last_activity();
  // `due` stands first so that it is asked on every tick, even with no `release_free` set.
  if (idle_release.due(last_activity, registered_before, registered, ipc::large_replies_written()) &&
      settings.memory.release_free) {
    settings.memory.release_free();
  }
  return idle_exit_due(settings.idle_exit_seconds, clients, registered, last_activity, now);
}

}  // namespace qm::daemon
