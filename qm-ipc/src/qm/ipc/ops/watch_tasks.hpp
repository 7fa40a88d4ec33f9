// The watch tasks of a subscription, one per event kind asked for: each
// watches the warm surface and hands what it sees to the subscription's
// `EventSink` as events.
//
//   changed   "surface.changed" per document change, or per burst of changes
//             once the surface has been quiet for the settle duration; the
//             origin is "local" only when every change of the burst was.
//   status    "surface.status" when the service connection flips between up
//             (live) and down (connecting, down), with the queued writes.
//   mentions  "surface.mention" for every new line of the surface's text
//             that mentions a watched name, and for awareness peers joining
//             or leaving; scanned every 500 ms and after each quiet period
//             following changes.
//
// A task ends when the sink refuses an event, when what it watches goes away
// (the change broadcast closes; the status watch loses its publisher or the
// surface ends), or when its subscription aborts it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm/ipc/ops/watch.hpp"
#include "qm/json/value.hpp"
#include "qm/runtime/duration.hpp"
#include "qm/session/warm.hpp"

namespace qm::ipc {

// How often the mentions watch scans without changes, and the quiet time it
// waits for after changes when the watch gave no settle duration.
inline constexpr std::chrono::milliseconds MENTIONS_INTERVAL{500};
inline constexpr std::chrono::milliseconds MENTIONS_DEFAULT_SETTLE{50};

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

// What every watch task of one subscription is given. `changes` is taken
// when the watch is accepted, so that no change after its reply is missed.
struct WatchTarget {
  std::string handle;
  std::uint64_t sub = 0;
  std::shared_ptr<session::WarmSession> surface;
  std::shared_ptr<EventSink> sink;
};

runtime::Awaitable<void> run_changed_watch(WatchTarget target, runtime::Nanos settle,
                                           session::ChangeBroadcast::Receiver changes);

// `up`: whether the surface was live when `status` was taken (nothing is
// sent for that first state).
runtime::Awaitable<void> run_status_watch(WatchTarget target, session::StatusWatch::Receiver status, bool up);

// The text and the peers that later scans compare against are taken at the
// call, not when the task first runs.
runtime::Awaitable<void> run_mentions_watch(WatchTarget target, std::vector<std::string> names,
                                            runtime::Nanos settle, session::ChangeBroadcast::Receiver changes);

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
