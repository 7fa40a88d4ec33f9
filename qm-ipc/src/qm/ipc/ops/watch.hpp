// Subscriptions: the op "watch" and what carries its events to the client.
//
// Each accepted watch becomes one subscription with its own id, its own
// bounded event queue and its tasks: a forwarder that moves events from the
// subscription's queue to the connection's outbound queue, and one watch
// task per event kind asked for (watch_tasks.hpp). The watch tasks hand
// events to a shared `EventSink`, which never waits: when the queue is full
// the event is dropped and the subscription ends with the reason "lagged",
// so a client that falls behind loses its subscription instead of slowing
// the daemon.
//
// The subscription's record is written into the connection's `subs` table
// before any of its tasks starts, so that an early "lagged" ending (or the
// handle's closing) always finds it; the task handles are added to the
// record afterwards, or the tasks are aborted at once when the record has
// gone meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qm/ipc/conn/connection.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/runtime/duration.hpp"
#include "qm/runtime/queue.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::ipc {

using EventQueue = runtime::BoundedQueue<json::Value>;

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

// The shared callable through which the watch tasks of one subscription
// emit events. It holds the sending side of the subscription's event queue
// (closed for the forwarder once the last task lets go of the sink) and only
// a weak reference to the connection.
//
// Thread safety: `push_event` may be called from several tasks at once.
class EventSink {
 public:
  EventSink(EventQueue::Sender queue, std::weak_ptr<Connection> connection, std::uint64_t sub);
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Queues the event without waiting: true when queued. A full or closed
  // queue drops it and, while the connection exists, starts the ending of
  // the subscription with the reason "lagged" (only the first such ending
  // finds the subscription, so "sub.ended" goes out once).
  bool push_event(json::Value event);

  std::uint64_t sub() const { return sub_; }

 private:
  std::mutex mu_;  // one sender object, used by several tasks
  EventQueue::Sender queue_;
  const std::weak_ptr<Connection> connection_;
  const std::uint64_t sub_;
};

// The forwarder task: moves events from the subscription's queue to the
// connection's outbound queue as compact JSON text, waiting for room there,
// until the event queue has ended or the outbound queue has closed.
runtime::Awaitable<void> forward_events(EventQueue::Receiver events, OutboundQueue::Sender outbound);

// The op "watch": {"sub": id} or an error body (the handle's resolution
// error unchanged, or one of read_watch_args's).
runtime::Awaitable<protocol::Result<json::Value>> op_watch(std::shared_ptr<Connection> connection, json::Value args);

}  // namespace qm::ipc
