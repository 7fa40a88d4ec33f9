// A warm session's subscribers: fan-out of whole messages to their queues,
// and their coming and going with the awareness clients they announced.
#include "qm/session/warm.hpp"

#include <set>
#include <utility>

namespace qm::session {

// ---------------------------------------------------------------------------
// fan-out

void WarmSession::fan_out(ByteView bytes, std::optional<SubscriberId> skip) {
  // The bytes are copied once here; the subscribers' queues then share that one buffer.
  fan_out_shared(std::make_shared<const Bytes>(bytes.begin(), bytes.end()), skip);
}

// A subscriber whose queue does not take the message is removed instead of missing just this one,
// so those that stay have no gap beyond messages they were skipped for.
void WarmSession::fan_out_shared(SharedBytes bytes, std::optional<SubscriberId> skip) {
  // Senders of removed subscribers are destroyed after the lock is released.
  std::vector<Subscriber> removed;
  {
    std::lock_guard lk(state_mu_);
    for (auto it = state_.subscribers.begin(); it != state_.subscribers.end();) {
      if (skip && it->first == *skip) {
        ++it;
        continue;
      }
      if (it->second.sender.try_send(SharedBytes(bytes)) == runtime::SendStatus::sent) {
        ++it;
        continue;
      }
      removed.push_back(std::move(it->second));
      it = state_.subscribers.erase(it);
    }
  }
}
// ---------------------------------------------------------------------------
// subscribers

SubscriberGuard WarmSession::subscribe() {
  auto [tx, rx] = SubscriberQueue::create(subscriber_queue_);
  SubscriberId id;
  {
    std::lock_guard lk(state_mu_);
    // Taken and advanced under the lock, so concurrent calls get different ids.
    id = state_.next_subscriber++;
    state_.subscribers.emplace(id, Subscriber{std::move(tx), {}});
    state_.last_used = runtime::Clock::now();
  }
  return SubscriberGuard(shared_from_this(), id, std::move(rx));
}

// Removal happens under the lock and sending after it, because queue_upstream and fan_out both
// lock state_mu_ themselves. An id that fan_out has already removed sends nothing.
void WarmSession::unsubscribe(SubscriberId id) {
  std::vector<Bytes> messages;
  std::optional<Subscriber> gone;
  {
    std::lock_guard lk(state_mu_);
    state_.last_used = runtime::Clock::now();
    auto it = state_.subscribers.find(id);
    if (it == state_.subscribers.end()) return;
    gone.emplace(std::move(it->second));
    state_.subscribers.erase(it);
    // Built after the erase, so the leaver's own entries do not count. If it announced clients 7
    // and 9 and another subscriber also announced 9, only 7 is reported offline.
    std::set<std::uint64_t> still;
    for (const auto& [other_id, sub] : state_.subscribers)
      for (const auto& [client, clock] : sub.announced) still.insert(client);
    // `announced` is ordered, so the messages go out by ascending client id.
    for (const auto& [client, clock] : gone->announced)
      if (!still.count(client)) messages.push_back(protocol::encode_awareness_offline(client, clock));
  }
  gone.reset();  // its queue closes
  for (const Bytes& m : messages) {
    // Uncounted: while the link takes no writes, queue_upstream discards this instead of using up
    // room in the outage queue.
    queue_upstream(m, false);
    fan_out(m, id);
  }
}

void WarmSession::record_announced(SubscriberId id,
                                   const std::vector<std::pair<std::uint64_t, std::uint64_t>>& clients) {
  std::lock_guard lk(state_mu_);
  auto it = state_.subscribers.find(id);
  if (it == state_.subscribers.end()) return;
  // The latest clock replaces the earlier one; unsubscribe puts it in the client's offline
  // message.
  for (const auto& [client, clock] : clients) it->second.announced[client] = clock;
}

void WarmSession::drop_subscriber(SubscriberId id) {
  // Declared before the lock so that it is destroyed after the unlock. Unlike unsubscribe, this
  // sends no offline messages.
  std::optional<Subscriber> gone;
  std::lock_guard lk(state_mu_);
  auto it = state_.subscribers.find(id);
  if (it == state_.subscribers.end()) return;
  gone.emplace(std::move(it->second));
  state_.subscribers.erase(it);
}

void WarmSession::clear_subscribers() {
  // Outlives the lock, as in drop_subscriber.
  std::unordered_map<SubscriberId, Subscriber> gone;
  std::lock_guard lk(state_mu_);
  gone.swap(state_.subscribers);
}

std::size_t WarmSession::subscriber_count() const {
  std::lock_guard lk(state_mu_);
  return state_.subscribers.size();
}

}  // namespace qm::session
