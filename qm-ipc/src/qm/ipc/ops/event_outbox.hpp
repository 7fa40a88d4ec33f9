// The events of one connection's subscriptions on their way to its outbound
// queue.
//
// Every subscription of a connection puts its event texts into the
// connection's one outbox, and one pump task moves them on into the outbound
// queue, in the order they came, as many as the queue takes at once. A change
// watched by thousands of subscriptions therefore costs one wake-up of the
// pump (and of the writer) per queue-full of events, not a task wake-up and a
// queue send of its own for each subscription.
//
// Each subscription may have `per_sub` events waiting here (and those opened
// with room for a burst, that many more): one more is refused (`full`),
// which ends the subscription as "lagged", so a client that falls behind
// loses its subscription instead of slowing the daemon. The
// events of a subscription that has been forgotten (it ended) are dropped
// unsent.
//
// Thread safety: `open`, `push` and `forget` may be called from any thread;
// the pump is one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "qm/ipc/conn/connection.hpp"
#include "qm/runtime/queue.hpp"
#include "qm/runtime/sync.hpp"

namespace qm::ipc {

class EventOutbox {
 public:
  explicit EventOutbox(std::size_t per_sub);
  EventOutbox(const EventOutbox&) = delete;
  EventOutbox& operator=(const EventOutbox&) = delete;

  // Starts counting the events of `sub` (before its first push), which may
  // have `burst` events waiting besides `per_sub`.
  void open(std::uint64_t sub, std::size_t burst = 0);
  // Queues one event text of `sub` without waiting: `sent`; `full` when the
  // subscription already has `per_sub` events waiting; `closed` when it is
  // not open (forgotten, or never opened). `text` is dropped unless sent.
  runtime::SendStatus push(std::uint64_t sub, std::string text);
  // Drops the waiting events of `sub` and refuses its later pushes.
  void forget(std::uint64_t sub);

  // The events waiting, over all subscriptions.
  std::size_t size() const;

  // The pump: moves the events on into `outbound` until it closes (or the
  // task is aborted), waiting for room there when it is full.
  static runtime::Awaitable<void> pump(std::shared_ptr<EventOutbox> self, OutboundQueue::Sender outbound);

 private:
  struct Event {
    std::uint64_t sub;
    std::string text;
  };

  const std::size_t per_sub_;
  mutable std::mutex mu_;
  std::deque<Event> events_;
  struct Share {
    std::size_t waiting = 0;
    std::size_t bound = 0;
  };
  // Events waiting per open subscription, and how many may.
  std::unordered_map<std::uint64_t, Share> waiting_;
  // Set by the push that finds the outbox empty; the pump waits on it once
  // it has moved everything on.
  runtime::Notify ready_;
};

}  // namespace qm::ipc
