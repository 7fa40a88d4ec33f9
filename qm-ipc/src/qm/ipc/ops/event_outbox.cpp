// A connection's event outbox and its pump; see event_outbox.hpp.
#include "qm/ipc/ops/event_outbox.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace qm::ipc {

EventOutbox::EventOutbox(std::size_t per_sub) : per_sub_(per_sub == 0 ? 1 : per_sub) {}

void EventOutbox::open(std::uint64_t sub, std::size_t burst) {
  std::lock_guard lock(mu_);
  waiting_.emplace(sub, Share{0, per_sub_ + std::min(burst, std::numeric_limits<std::size_t>::max() - per_sub_)});
}

runtime::SendStatus EventOutbox::push(std::uint64_t sub, std::string text) {
  bool was_empty = false;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(sub);
    if (it == waiting_.end()) return runtime::SendStatus::closed;
    if (it->second.waiting >= it->second.bound) return runtime::SendStatus::full;
    ++it->second.waiting;
    was_empty = events_.empty();
    events_.push_back(Event{sub, std::move(text)});
  }
  if (was_empty) ready_.notify_one();
  return runtime::SendStatus::sent;
}

void EventOutbox::forget(std::uint64_t sub) {
  std::lock_guard lock(mu_);
  // Its events stay in line until the pump passes them, unsent.
  waiting_.erase(sub);
}

std::size_t EventOutbox::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

runtime::Awaitable<void> EventOutbox::pump(std::shared_ptr<EventOutbox> self, OutboundQueue::Sender outbound) {
  for (;;) {
    // What the outbound queue takes goes in under one hold of the lock; the
    // first event it has no room for is sent with a wait for room.
    std::optional<OutMessage> blocked;
    bool closed = false;
    {
      std::lock_guard lock(self->mu_);
      while (!self->events_.empty()) {
        Event& event = self->events_.front();
        auto it = self->waiting_.find(event.sub);
        if (it == self->waiting_.end()) {
          self->events_.pop_front();
          continue;
        }
        OutMessage message = OutMessage::text(std::move(event.text));
        const runtime::SendStatus sent = outbound.try_send(std::move(message));
        if (sent == runtime::SendStatus::closed) {
          closed = true;
          break;
        }
        --it->second.waiting;
        self->events_.pop_front();
        if (sent == runtime::SendStatus::full) {
          blocked.emplace(std::move(message));
          break;
        }
      }
    }
    if (closed) co_return;
    if (blocked) {
      if (!co_await outbound.send(std::move(*blocked))) co_return;
      continue;
    }
    co_await self->ready_.notified();
  }
}

}  // namespace qm::ipc
