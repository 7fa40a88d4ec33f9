// What watches a warm surface for a subscription and hands what it sees to
// the subscription's `EventSink` as events: one task per event kind asked
// for, except "changed", whose watches of one handle share one task.
//
//   changed   "surface.changed" per document change, or per burst of changes
//             once the surface has been quiet for the settle duration; the
//             origin is "local" only when every change of the burst was.
//             One `ChangedFanout` per handle of a connection serves them
//             all: a change wakes its task once, however many watch it.
//   status    "surface.status" when the service connection flips between up
//             (live) and down (connecting, down), with the queued writes.
//   mentions  "surface.mention" for every new line of the surface's text
//             that mentions a watched name, and for awareness peers joining
//             or leaving; scanned every 500 ms and after each quiet period
//             following changes.
//
// A task (or a fan-out's watch) ends when the sink refuses an event, when
// what it watches goes away (the change broadcast closes; the status watch
// loses its publisher or the surface ends), or when its subscription aborts
// it (leaves the fan-out).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qm/ipc/ops/watch.hpp"
#include "qm/json/value.hpp"
#include "qm/runtime/duration.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/session/warm.hpp"

namespace qm::ipc {

// How often the mentions watch scans without changes, and the quiet time it
// waits for after changes when the watch gave no settle duration.
inline constexpr std::chrono::milliseconds MENTIONS_INTERVAL{500};
inline constexpr std::chrono::milliseconds MENTIONS_DEFAULT_SETTLE{50};
// The room a mentions watch has in the event outbox besides its
// `events_queue`: one look may find every peer of a full surface gone and
// as many new ones come (one awareness message within the peer bound), an
// event each, and such a burst must not end the watch as lagged.
inline constexpr std::size_t MENTIONS_PEER_BURST = 2 * session::MAX_PEER_STATES;

// A burst of changes settling into one event, as a state machine that owns
// no clock: stepped with the time and what happened (a change, its origin),
// it answers the burst's origin once the surface has been quiet for `settle`
// since the burst's last change, and says when that will be. The watch tasks
// only wait for a change or for `next()`.
class ChangeBurst {
 public:
  explicit ChangeBurst(runtime::Nanos settle) : settle_(settle) {}

  // A change at `now`; `remote` when it came from the service or was lost
  // to lag (it may have come from anywhere). Starts a burst or extends it.
  void changed(runtime::TimePoint now, bool remote);
  // The look at `now`: the burst's origin ("local" only when every change
  // was) once it has settled, which ends it; nothing while it settles or
  // when no burst is going on.
  std::optional<session::ChangeOrigin> step(runtime::TimePoint now);
  // Whether a burst is going on, and when it settles.
  bool settling() const { return settling_; }
  runtime::TimePoint next() const { return runtime::saturating_add(last_, settle_); }

 private:
  runtime::Nanos settle_;
  runtime::TimePoint last_{};
  bool settling_ = false;
  bool remote_ = false;
};

// The changes a watch's receiver gives, with the origin of those lost to
// lag: each item carries the count of remote changes announced up to it,
// so the item after a lag tells whether the changes missed were all local.
// Stepped with what the receiver answered; owns no clock.
class ChangeFeed {
 public:
  // `remotes`: the count when the receiver was taken.
  explicit ChangeFeed(std::uint64_t remotes) : remotes_(remotes) {}

  // The changes one answer of the receiver stands for, each handed to
  // `each` as whether it was remote, in order: none for a lag (the next
  // item tells its origin; the broadcast always has one after a lag), the
  // missed changes as one and then the item for the item after a lag, the
  // item alone otherwise.
  template <class Each>
  void took(const runtime::BroadcastRecv<session::Change>& got, Each each) {
    if (got.status == runtime::BroadcastStatus::lagged) {
      lagged_ = true;
      return;
    }
    if (got.status != runtime::BroadcastStatus::item) return;
    const session::Change& change = *got.item;
    const bool remote = change.origin == session::ChangeOrigin::remote;
    if (lagged_) {
      // The remote changes before this one that were not seen were among
      // those missed.
      each(change.remotes - (remote ? 1 : 0) > remotes_);
      lagged_ = false;
    }
    remotes_ = change.remotes;
    each(remote);
  }

 private:
  std::uint64_t remotes_;
  bool lagged_ = false;
};

// What every watch task of one subscription is given. `changes` is taken
// when the watch is accepted, so that no change after its reply is missed.
struct WatchTarget {
  std::string handle;
  std::uint64_t sub = 0;
  std::shared_ptr<session::WarmSession> surface;
  std::shared_ptr<EventSink> sink;
};

// The changed watches of one handle of a connection. Each keeps its own
// change receiver (taken when it joins, so that no change after the watch's
// reply is missed, and lag is seen per watch) and its own burst; one task
// waits for the surface's changes and the earliest settle deadline, then
// steps the watches and queues the events due, in the order of the
// subscriptions.
//
// A step takes at most CHANGES_PER_WATCH changes of each watch and
// CHANGES_PER_STEP over all of them, going round the watches from where the
// last step ran out, and the task lets the other tasks of its thread run
// before the next step: a connection with thousands of watches under a
// stream of changes does not hold the worker (nor the other connections'
// fan-outs, pumps and writers) for every watch times every change, and the
// events of one step are few beside a subscription's share of the outbox,
// so that the pump moves them on between steps and only a client that
// really stops reading fills its share and loses its watch.
//
// The bursts settle by `clock`, the steady clock unless a test steps one.
//
// Thread safety: `join`, `leave` and `empty` may be called from any thread
// while the task runs; they wait while the task steps the watches.
class ChangedFanout {
 public:
  ChangedFanout(std::string handle, std::shared_ptr<session::WarmSession> surface,
                std::shared_ptr<runtime::TimerClock> clock = runtime::steady_timer_clock());
  ChangedFanout(const ChangedFanout&) = delete;
  ChangedFanout& operator=(const ChangedFanout&) = delete;

  // Adds the watch of `sink`'s subscription; it sees the changes from now on.
  void join(std::shared_ptr<EventSink> sink, runtime::Nanos settle);
  // Removes the watch of `sub` (it may have gone already).
  void leave(std::uint64_t sub);
  bool empty() const;

  // The task: serves the watches until the surface's change broadcast
  // closes. A watch whose sink refuses an event, or whose receiver sees the
  // end, leaves.
  static runtime::Awaitable<void> run(std::shared_ptr<ChangedFanout> self);

  // Most changes one step takes of one watch, and over all the watches.
  static constexpr std::size_t CHANGES_PER_WATCH = 32;
  static constexpr std::size_t CHANGES_PER_STEP = 512;

 private:
  struct Watch {
    std::shared_ptr<EventSink> sink;
    session::ChangeBroadcast::Receiver changes;
    ChangeFeed feed;
    ChangeBurst burst;
  };
  struct Due {
    std::shared_ptr<EventSink> sink;
    session::ChangeOrigin origin;
  };
  struct Stepped {
    // The events due, in the order of the subscriptions.
    std::vector<Due> due;
    // The earliest deadline of a burst still settling.
    std::optional<runtime::TimePoint> next;
    // Changes are left that this step did not take.
    bool more = false;
  };
  // Takes the watches' changes (within the step's budget) and finds their
  // events due at `now`.
  Stepped step(runtime::TimePoint now);
  // Queues the events of one step, each with `fingerprint`.
  void deliver(const std::vector<Due>& due, const std::string& fingerprint);

  const std::string handle_;
  const std::shared_ptr<session::WarmSession> surface_;
  const std::shared_ptr<runtime::TimerClock> clock_;
  // Rings on every change (its items are not looked at); the task's only.
  session::ChangeBroadcast::Receiver doorbell_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Watch> watches_;
  // The subscription the next step starts taking changes from.
  std::uint64_t resume_at_ = 0;
};

// `up`: whether the surface was live when `status` was taken (nothing is
// sent for that first state).
runtime::Awaitable<void> run_status_watch(WatchTarget target, session::StatusWatch::Receiver status, bool up);

// The text and the peers that later scans compare against are taken at the
// call, not when the task first runs; `text`, when given, is the text read
// after `changes` was taken (the caller read a large one off the worker).
runtime::Awaitable<void> run_mentions_watch(WatchTarget target, std::vector<std::string> names,
                                            runtime::Nanos settle, session::ChangeBroadcast::Receiver changes,
                                            std::optional<std::string> text = std::nullopt);

// The surface's awareness peers by "who" (see peers_by_who).
std::map<std::string, json::Value> awareness_peers(const session::WarmSession& surface);

// The event texts' shapes.
json::Value changed_event(std::uint64_t sub, const std::string& handle, session::ChangeOrigin origin,
                          std::string fingerprint);
// `incomplete`: the surface missed an update it could not apply (the field
// is present only then).
json::Value status_event(std::uint64_t sub, const std::string& handle, bool up, std::uint64_t queued,
                         bool incomplete = false);
json::Value mention_event(std::uint64_t sub, const std::string& handle, json::Value item);

}  // namespace qm::ipc
