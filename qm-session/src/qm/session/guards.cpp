/*
 * Moves and early releases of the two guards. A move empties its source, and assignment first
 * gives back what the target held. Each reset() takes the session pointer into a local before
 * calling the session, so a repeated reset does nothing and the session outlives the call.
 */
#include "qm/session/guards.hpp"

#include "qm/session/warm.hpp"

#include <utility>

namespace qm::session {

Holder& Holder::operator=(Holder&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
  }
  return *this;
}

void Holder::reset() noexcept {
  if (!s_) return;
  auto s = std::move(s_);
  s->detach_holder();
}

SubscriberGuard::SubscriberGuard(SubscriberGuard&& o) noexcept
    : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)), rx_(std::move(o.rx_)) {}

SubscriberGuard& SubscriberGuard::operator=(SubscriberGuard&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
    rx_ = std::move(o.rx_);
  }
  return *this;
}

void SubscriberGuard::reset() noexcept {
  if (!s_) return;
  auto s = std::move(s_);
  rx_.reset();
  s->unsubscribe(id_);
  id_ = 0;
}

// Clearing s_ first turns the destructor's reset() into a no-op; the receiver stays in the guard.
SubscriberId SubscriberGuard::release() noexcept {
  s_.reset();
  return std::exchange(id_, 0);
}

}  // namespace qm::session
