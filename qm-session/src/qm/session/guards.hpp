// The RAII guards a WarmSession (warm.hpp) hands out: a holder count and a
// subscriber, each given back when its guard goes.
#pragma once

#include "qm/protocol/sync.hpp"
#include "qm/runtime/queue.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qm::session {

class WarmSession;

using protocol::Bytes;

// Capacity of each subscriber's queue (not configurable).
inline constexpr std::size_t SUBSCRIBER_QUEUE = 512;

// One whole message (a Yjs sync or awareness message, or anything else the
// service or a client sent), shared read-only by every subscriber it is
// fanned out to.
using SharedBytes = std::shared_ptr<const Bytes>;
using SubscriberQueue = runtime::BoundedQueue<SharedBytes>;
using SubscriberId = std::uint64_t;

// RAII holder count: attached by `WarmSession::hold`, detached when the
// Holder is destroyed or reset (so a task aborted at any await gives its
// holder back).
class Holder {
 public:
  Holder() = default;
  Holder(Holder&& o) noexcept : s_(std::move(o.s_)) {}
  Holder& operator=(Holder&& o) noexcept;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { reset(); }
  void reset() noexcept;
  const std::shared_ptr<WarmSession>& session() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend class WarmSession;
  explicit Holder(std::shared_ptr<WarmSession> s) : s_(std::move(s)) {}
  std::shared_ptr<WarmSession> s_;
};

// RAII subscriber: the id and receiving side that `subscribe` made; the
// subscriber is unsubscribed (with its offline awareness messages) when the
// guard is destroyed or reset. `release()` keeps the subscriber registered
// and hands its removal to the caller.
class SubscriberGuard {
 public:
  SubscriberGuard() = default;
  SubscriberGuard(SubscriberGuard&& o) noexcept;
  SubscriberGuard& operator=(SubscriberGuard&& o) noexcept;
  SubscriberGuard(const SubscriberGuard&) = delete;
  SubscriberGuard& operator=(const SubscriberGuard&) = delete;
  ~SubscriberGuard() { reset(); }

  SubscriberId id() const { return id_; }
  // Everything fanned out to this subscriber; ends when it is removed
  // (unsubscribe, a full queue, a refused write, close, a final refusal).
  SubscriberQueue::Receiver& receiver() { return rx_; }
  const std::shared_ptr<WarmSession>& session() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

  // Unsubscribes now (no-op when empty).
  void reset() noexcept;
  // Gives up the guard without unsubscribing; answers the id.
  SubscriberId release() noexcept;

 private:
  friend class WarmSession;
  SubscriberGuard(std::shared_ptr<WarmSession> s, SubscriberId id, SubscriberQueue::Receiver rx)
      : s_(std::move(s)), id_(id), rx_(std::move(rx)) {}
  std::shared_ptr<WarmSession> s_;
  SubscriberId id_ = 0;
  SubscriberQueue::Receiver rx_;
};

}  // namespace qm::session
