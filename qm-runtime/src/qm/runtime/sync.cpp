// Notify and Semaphore: small states under a mutex, waited on through the
// module's readiness waiters.
#include "qm/runtime/sync.hpp"

#include <mutex>

namespace qm::runtime {

// Builds a one-permit notification and a counting semaphore from the same parts: shared state, a
// mutex and a list of waiters. A wait loops, trying to take a permit under the mutex and parking
// on a condition when there is none. Being woken therefore grants nothing: a task that loses the
// permit to another parks again.
struct Notify::State {
  std::mutex mu;
  bool permit = false;
  detail::WaitList waiters;
};

namespace {
bool notify_ready(const Notify::State& s) { return s.permit; }
using NotifyCondition =
    detail::GuardedCondition<Notify::State, &notify_ready, &Notify::State::waiters>;

bool take_permit(Notify::State& s) {
  std::lock_guard lk(s.mu);
  // Reads and clears the flag under one lock, so two tasks racing for one permit get true and
  // false, not true twice.
  return std::exchange(s.permit, false);
}

Awaitable<void> notified_impl(std::shared_ptr<Notify::State> st) {
  NotifyCondition cond(st);
  while (!take_permit(*st)) co_await detail::wait_ready(cond);
}
}  // namespace

Notify::Notify() : st_(std::make_shared<State>()) {}

void Notify::notify_one() {
  detail::Wakeups woken;
  std::lock_guard lk(st_->mu);
  st_->permit = true;
  st_->waiters.wake_all(woken);
}

Awaitable<void> Notify::notified() { return notified_impl(st_); }

bool Notify::try_take() { return take_permit(*st_); }

bool Notify::ready() const {
  std::lock_guard lk(st_->mu);
  return st_->permit;
}

void Notify::attach(const std::shared_ptr<detail::Waiter>& w) {
  detail::Wakeups woken;
  std::lock_guard lk(st_->mu);
  // Checking and adding under one lock leaves no gap for notify_one: either the permit is seen
  // here, or the waiter is already listed when wake_all runs.
  if (st_->permit)
    woken.claim(w);
  else
    st_->waiters.add(w);
}

void Notify::detach(const detail::Waiter* w) noexcept {
  std::lock_guard lk(st_->mu);
  st_->waiters.remove(w);
}

struct Semaphore::State {
  explicit State(std::size_t n) : permits(n) {}
  std::mutex mu;
  std::size_t permits;
  detail::WaitList waiters;  // woken one per returned permit
};

namespace {
bool semaphore_ready(const Semaphore::State& s) { return s.permits > 0; }
using SemaphoreCondition =
    detail::GuardedCondition<Semaphore::State, &semaphore_ready, &Semaphore::State::waiters>;

bool take_one(Semaphore::State& s) {
  std::lock_guard lk(s.mu);
  if (s.permits == 0) return false;
  --s.permits;
  return true;
}
}  // namespace

Semaphore::Permit::Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // Gives back the permit held so far; overwriting st_ alone would lose it from the count for
    // good.
    release();
    st_ = std::move(o.st_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() noexcept {
  if (!st_) return;
  detail::Wakeups woken;
  {
    std::lock_guard lk(st_->mu);
    ++st_->permits;
    st_->waiters.wake_one(woken);
  }
  // Must follow the inner block: this may be the last reference, and the state must not be
  // destroyed while its mutex is locked.
  st_.reset();
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<State>(permits)) {}

namespace {
// Permit's constructor is private, so acquire passes in a lambda that may call it.
Awaitable<Semaphore::Permit> acquire_impl(std::shared_ptr<Semaphore::State> st,
                                          Semaphore::Permit (*make)(std::shared_ptr<Semaphore::State>)) {
  SemaphoreCondition cond(st);
  while (!take_one(*st)) co_await detail::wait_ready(cond);
  // From here on the permit is owned by the returned object: a cancellation
  // seen at the caller's next await unwinds through its destructor.
  co_return make(std::move(st));
}
}  // namespace

Awaitable<Semaphore::Permit> Semaphore::acquire() {
  return acquire_impl(st_, [](std::shared_ptr<State> st) { return Permit(std::move(st)); });
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  if (!take_one(*st_)) return std::nullopt;
  return Permit(st_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(st_->mu);
  // A snapshot: the count may change once the lock is released.
  return st_->permits;
}

}  // namespace qm::runtime
