// The session manager: the daemon's registry of warm sessions, at most one
// per (room, surface kind). It hands a session out on demand (creating it
// and waiting for its first sync, within the warm cap and the warm timeout),
// releases sessions (cap eviction, ended, idle, memory budget, stop), and
// lets the daemon list and count them.
//
// Creation is serialised by one asynchronous lock, the only lock ever held
// across a wait; its permit is an RAII guard, so a caller aborted while
// waiting for it or while holding it (an aborted prewarm) gives it back.
//
// Thread safety: every operation may be called from any thread. The
// registry mutex is held only for short wait-free steps; while it is held a
// session's state lock may be taken, never the reverse.
#pragma once

#include "qm/protocol/error.hpp"
#include "qm/runtime/duration.hpp"
#include "qm/runtime/log.hpp"
#include "qm/runtime/sync.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/wait.hpp"
#include "qm/runtime/watch.hpp"
#include "qm/session/warm.hpp"
#include "qm/transport/transport.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::session {

// Longest reconnect delay of an upstream task.
inline constexpr std::chrono::seconds BACKOFF_MAX{30};
// Base reconnect delay, and the wait after a first refusal.
inline constexpr std::chrono::seconds BACKOFF_BASE{1};
// Longest reconnect delay while the service's document cannot be applied
// (WarmSession::stuck): each attempt only learns whether it changed.
inline constexpr std::chrono::minutes BACKOFF_MAX_STUCK{10};

// How an upstream task waits between attempts; tests replace it to record
// the delays and not wait at all.
using SleepFn = std::function<runtime::Awaitable<void>(runtime::Nanos)>;

struct SessionSettings {
  // Most sessions the registry holds before one is evicted (--cap).
  std::size_t cap = 16;
  // Counted frames admitted while a session's link is down (--outage-queue).
  std::size_t outage_queue = 512;
  // Bytes of writes admitted while a session's link is down.
  std::size_t outage_queue_bytes = OUTAGE_QUEUE_BYTES;
  // Bytes of writes admitted while links are down, all sessions together.
  std::size_t outage_daemon_bytes = OUTAGE_DAEMON_BYTES;
  std::size_t subscriber_queue = SUBSCRIBER_QUEUE;
  // A session not in use for this long is released by the sweep.
  runtime::LongDuration idle = runtime::LongDuration::from_seconds(1800);
  // Longest wait for a session's first sync (fractions allowed).
  runtime::LongDuration warm_timeout = runtime::LongDuration::from_seconds(10);
  runtime::Nanos backoff_base = BACKOFF_BASE;
  runtime::Nanos backoff_max = BACKOFF_MAX;
  runtime::Nanos backoff_max_stuck = BACKOFF_MAX_STUCK;
  // Default: runtime::sleep_for.
  SleepFn sleep;
  // Fixes the documents' client ids (tests); random when unset.
  std::function<std::uint64_t()> client_ids;
  // Where sessions keep the local writes the service is not known to hold
  // over a stop, and find those of an earlier daemon (none: not kept).
  std::shared_ptr<const KeptStore> kept;
};

// A session handed out by `acquire_warm_surface`, held for the caller: a
// pass that releases what nobody uses (memory budget, warm cap, idle) cannot
// take it between the first sync and the caller's own hold. Dropping
// `holder` leaves it warm and unused.
struct AcquiredSurface {
  std::shared_ptr<WarmSession> session;
  bool reused = false;  // it existed already (false: this call created it)
  Holder holder;
};

class SessionManager : public std::enable_shared_from_this<SessionManager> {
  struct Private {};

 public:
  // Upstream tasks run on `executor` (each on a strand of its own).
  static std::shared_ptr<SessionManager> create(runtime::Executor executor,
                                                std::shared_ptr<transport::Connector> connector, runtime::LogSink log,
                                                SessionSettings settings = {});
  SessionManager(Private, runtime::Executor executor, std::shared_ptr<transport::Connector> connector,
                 runtime::LogSink log, SessionSettings settings);
  // Aborts the upstream tasks of the sessions still registered (they could
  // no longer log nor reconnect anyway).
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The registered session of the key unless it has ended.
  std::shared_ptr<WarmSession> find_live_session(std::string_view room, std::string_view kind) const;
  // Every registered session (ended ones included).
  std::vector<std::shared_ptr<WarmSession>> snapshot_sessions() const;
  // Number of registry entries (ended ones included).
  std::size_t session_count() const;

  // The warm session of (room, kind), created when none is live, once it is
  // live (waiting at most the warm timeout). Failures: "invalid_op" (bad
  // room or kind), "capped" (every registered session in use), the session's
  // own Ended body, "unavailable" (the last transient failure's text, or
  // "the surface ended"), "not_synced" (no failure, no sync in time; not
  // retryable, at once, when the service's document cannot be applied). A
  // failed wait leaves the session registered. The caller keeps the manager
  // alive while it awaits. The session is held from the moment it is found
  // or created, its warm-up included. `stop`, when given, ends the wait for
  // the first sync once it holds true, with "unavailable" "the daemon is
  // stopping": a stop answers the opens still waiting before it closes their
  // connections.
  runtime::Awaitable<protocol::Result<AcquiredSurface>> acquire_warm_surface(
      std::string room, std::string kind, std::optional<runtime::Watch<bool>::Receiver> stop = std::nullopt);

  // Removes the session from the registry when its key still maps to this
  // very session, then closes it and logs "session: dropped {} ({}): {}".
  // Otherwise does nothing. Never waits.
  void release_warm_surface(const std::shared_ptr<WarmSession>& session, std::string_view reason);
  // The same for a session found unused, unless it is in use by then: under
  // the registry lock, where an acquire checks that what it holds is still
  // registered, so that of the two one sees the other.
  void release_unused_surface(const std::shared_ptr<WarmSession>& session, std::string_view reason);
  // Releases ended sessions ("ended"), sessions not in use whose document
  // the service's copy cannot complete ("incomplete", see
  // WarmSession::stuck) and sessions not in use whose last use is at least
  // the idle time before `now` ("idle").
  void sweep_surfaces(runtime::TimePoint now);
  // What a release of every session kept: the surfaces whose unsent changes
  // are in their files, and those whose changes could not be kept.
  struct KeptTally {
    std::size_t kept = 0;
    // (room, kind) of each surface whose changes could not be kept.
    std::vector<std::pair<std::string, std::string>> failed;
  };
  // Releases every registered session with `reason` ("stopping" at stop).
  KeptTally release_all_surfaces(std::string_view reason);
  // A stop's drain: asks every session whose link is up to have its
  // unconfirmed writes confirmed at once, and answers once none is left
  // (or no link is up to confirm them), or at `deadline`.
  runtime::Awaitable<void> drain_kept_writes(runtime::TimePoint deadline);

  // Sends the changes kept on disk for surfaces that are not warm, in the
  // background: the surfaces of `files` (those of an earlier daemon, read at
  // start) and, from now on, every surface released with changes kept
  // while it was not stopping. Each is opened as a warm-up would be, one at
  // a time, and released once the service holds its changes; surfaces that
  // cannot be sent now are tried again later, at a growing distance. Logs
  // how many were sent and how many still wait. Runs until the manager
  // goes or `stop_sending_kept` is called.
  void start_sending_kept(const std::vector<KeptRead>& files);
  void stop_sending_kept();
  // Drops, in every session, the service peers' awareness states not
  // renewed in time at `now` (the tick).
  void expire_peer_awareness(runtime::TimePoint now);

  // Writes one log entry through the sink.
  void log(std::string_view line) const;
  const std::shared_ptr<transport::Connector>& connector() const { return connector_; }
  const SessionSettings& settings() const { return settings_; }
  const runtime::Executor& executor() const { return executor_; }
  // The count of queued bytes every session of this manager shares.
  const std::shared_ptr<OutageBudget>& outage_budget() const { return outage_budget_; }
  // The sleep the upstream tasks use between attempts.
  runtime::Awaitable<void> sleep(runtime::Nanos d) const;
  // A new document client id when the settings fix them.
  std::optional<std::uint64_t> next_client_id() const;
  // Whether the creation lock is free (tests check that nothing leaked).
  bool open_lock_free() const { return !open_lock_.is_locked(); }

 private:
  using Key = std::pair<std::string, std::string>;

  // Answers what the session kept when it was released (nothing when it
  // was not).
  KeptWrites::Kept release(const std::shared_ptr<WarmSession>& session, std::string_view reason, bool only_unused);
  // The kept sender's body (start_sending_kept).
  static runtime::Awaitable<void> send_kept(std::weak_ptr<SessionManager> weak, std::shared_ptr<runtime::Notify> wake);
  // What sending one surface's kept changes came to.
  enum class KeptSend { done, later, given_up };
  runtime::Awaitable<KeptSend> send_kept_surface(const std::string& room, const std::string& kind);
  // The live session of the key, held, when it is still registered once
  // held (none else: `holder` is left empty).
  std::shared_ptr<WarmSession> hold_live_session(std::string_view room, std::string_view kind, Holder& holder) const;

  runtime::Executor executor_;
  std::shared_ptr<transport::Connector> connector_;
  runtime::LogSink log_;
  SessionSettings settings_;
  std::shared_ptr<OutageBudget> outage_budget_;

  mutable std::mutex registry_mu_;
  std::map<Key, std::shared_ptr<WarmSession>, std::less<>> registry_;
  mutable runtime::AsyncLock open_lock_;

  // The kept sender: the surfaces whose kept changes wait to be sent, and
  // its wake-up; under `kept_mu_`.
  std::mutex kept_mu_;
  std::set<Key> kept_waiting_;
  bool kept_sending_ = false;
  runtime::TaskHandle kept_sender_;
  std::shared_ptr<runtime::Notify> kept_wake_ = std::make_shared<runtime::Notify>();
};

// The body of a prewarm task (the decide operation's warm-ups among them):
// acquires the surface and drops the outcome, whatever it is, so nothing is
// held once it returns. Aborting it at any point leaves the creation lock
// free and the registry consistent.
runtime::Awaitable<void> prewarm_surface(std::string room, std::string kind, std::shared_ptr<SessionManager> manager);

// Stable sort by last use, oldest first.
void sort_by_last_use(std::vector<std::shared_ptr<WarmSession>>& sessions);

// The argument check of acquire_warm_surface, the one the open op makes:
// a usable room and a well-formed kind (protocol::is_usable_room and
// protocol::is_well_formed_kind). Every warm-up goes through it, so a name
// that open refuses is never warmed, listed by status or logged.
bool is_acquirable(std::string_view room, std::string_view kind);

}  // namespace qm::session
