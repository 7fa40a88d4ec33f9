// Subscriptions: the op "watch" and what carries its events to the client.
//
// Each accepted watch becomes one subscription with its own id, its share of
// the connection's event outbox (event_outbox.hpp: at most `events_queue`
// events waiting, moved on to the outbound queue by one pump task per
// connection), and what watches the surface for it (watch_tasks.hpp): a
// place in its handle's `ChangedFanout`, a task per other event kind. They
// hand events to a shared `EventSink`, which never waits: when the
// subscription's share is full the event is dropped and the subscription
// ends with the reason "lagged", so a client that falls behind loses its
// subscription instead of slowing the daemon.
//
// The subscription's record is written into the connection's `subs` table
// before anything watches for it, so that an early "lagged" ending (or the
// handle's closing) always finds it; the task handles are added to the
// record afterwards, or the tasks are aborted (and the fan-out left) at once
// when the record has gone meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/ops/event_outbox.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/runtime/duration.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::ipc {

// The longest settle a watch may ask for.
inline constexpr std::chrono::seconds MAX_SETTLE{60};
// Most names a mentions watch takes, and the longest name in bytes.
inline constexpr std::size_t MAX_WATCH_NAMES = 64;
inline constexpr std::size_t MAX_WATCH_NAME_BYTES = 255;

// What a watch asked for, its arguments checked.
struct WatchArgs {
  bool changed = false;
  bool status = false;
  bool mentions = false;
  // The names whose mentions to report ("handles").
  std::vector<std::string> names;
  runtime::Nanos settle{0};
};

// Reads "events", "handles" and "settle" (the handle is resolved before).
// Failures (invalid_op): "`events` is a non-empty subset of changed,
// mentions, status", "a mentions watch needs `handles`", "`settle` is 0 to
// 60 seconds".
protocol::Result<WatchArgs> read_watch_args(const json::Value& args);

// The shared callable through which what watches for one subscription
// emits events: into the subscription's share of the connection's outbox
// (opened before the sink is made). It holds only a weak reference to the
// connection.
//
// Thread safety: `push_event` may be called from several tasks at once.
class EventSink {
 public:
  EventSink(std::shared_ptr<EventOutbox> outbox, std::weak_ptr<Connection> connection, std::uint64_t sub);
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Queues the event as compact JSON text without waiting: true when
  // queued. A full share drops it and, while the connection exists, starts
  // the ending of the subscription with the reason "lagged" (only the first
  // such ending finds the subscription, so "sub.ended" goes out once); a
  // subscription that has ended already drops it too.
  bool push_event(const json::Value& event);
  // The same for an event already written.
  bool push_text(std::string text);

  std::uint64_t sub() const { return sub_; }

 private:
  const std::shared_ptr<EventOutbox> outbox_;
  const std::weak_ptr<Connection> connection_;
  const std::uint64_t sub_;
};

// The connection's outbox, made with its pump task (on `executor`) by the
// first watch; none once the connection's teardown has begun.
std::shared_ptr<EventOutbox> connection_outbox(const std::shared_ptr<Connection>& connection,
                                               const runtime::Executor& executor);

// What an ending subscription leaves: its events still waiting in the
// outbox, its place in its handle's changed fan-out (the last watch to leave
// ends the fan-out's task).
void leave_subscription_events(Connection& connection, const std::string& handle, std::uint64_t sub);

// The teardown's: stops the pump and every changed fan-out, refuses new
// ones, and answers their tasks to join.
std::vector<runtime::TaskHandle> close_connection_events(Connection& connection);

// The op "watch": {"sub": id} or an error body (the handle's resolution
// error unchanged, or one of read_watch_args's).
runtime::Awaitable<protocol::Result<json::Value>> op_watch(std::shared_ptr<Connection> connection, json::Value args);

}  // namespace qm::ipc
