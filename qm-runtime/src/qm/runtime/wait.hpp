// Readiness waiting: the one mechanism behind every wait of this module.
//
// A source of events (a queue's receiving side, a watch receiver, a timer...)
// is a `Selectable`: it can say whether it is ready now (`ready()`, never
// consumes anything) and it can park a waiter until it becomes ready. Waiting
// for one source, and the fair `select` over several, both work by
// registering one waiter with each source, suspending until the first one
// fires, unregistering from all, and then looking at `ready()` again. Nothing
// is consumed by the wait itself, so a select that picks one source loses
// nothing from the others.
//
// Cancellation: every wait is an Asio asynchronous operation that honours the
// per-operation cancellation slot of the awaiting coroutine (any cancellation
// type); a cancelled wait completes with `operation_aborted`, which a
// coroutine sees as a thrown boost::system::system_error. Tasks started with
// `spawn` (task.hpp) get exactly that on `abort()`.
//
// Thread safety: waits must be made from a coroutine that runs on a strand
// (every task started with `spawn` does, and so does `Runtime::block_on`);
// the wake-up side (publishing, sending, notifying) may run on any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qm::runtime {

template <class T>
using Awaitable = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

namespace detail {
class Waiter;
struct SelectAccess;
}  // namespace detail

// A source that a coroutine can wait on, alone or in a `select`.
class Selectable {
 public:
  // True when a wait on this source would complete at once (an item, a
  // change, a permit, a due tick, or the end of the source is there). Never
  // consumes anything.
  virtual bool ready() const = 0;

 protected:
  Selectable() = default;
  Selectable(const Selectable&) = default;
  Selectable& operator=(const Selectable&) = default;
  ~Selectable() = default;

 private:
  friend struct detail::SelectAccess;
  // Arrange for `w` to be woken once this source is ready; wakes it at once
  // when it already is.
  virtual void attach(const std::shared_ptr<detail::Waiter>& w) = 0;
  // Forget `w` (it may already have been woken or forgotten).
  virtual void detach(const detail::Waiter* w) noexcept = 0;
};

namespace detail {

struct SelectAccess {
  static void attach(Selectable& s, const std::shared_ptr<Waiter>& w) { s.attach(w); }
  static void detach(Selectable& s, const Waiter* w) noexcept { s.detach(w); }
};

// Wakes `w` (completes its wait successfully) unless it was woken or
// cancelled before. Returns true when this call did the wake-up. Safe from
// any thread; the waiting coroutine resumes later on its own executor.
bool wake(Waiter& w) noexcept;

// The waiters parked on one condition. Not thread-safe on its own: every call
// must be made with the owner's mutex held (the same mutex that guards the
// state the condition reads).
//
// Every operation costs O(1), amortized, however many waiters are parked:
// a source may hold thousands (the forwarders of one connection's
// subscriptions, all waiting for room in its outbound queue), and one scan
// of them per wake-up made delivering one event to each cost the square of
// their number. A wait that has ended (woken here or by another source, or
// cancelled) is therefore not searched for when it leaves: its entry stays
// behind, is skipped by `wake_one` and dropped by `wake_all`, and the
// entries of ended waits are swept out whenever the list has doubled since
// the last sweep.
class WaitList {
 public:
  void add(std::shared_ptr<Waiter> w);
  // Forgets `w`: at once when it still waits (a wait abandoned before it
  // completed), else at the next sweep.
  void remove(const Waiter* w) noexcept;
  // Wakes every waiter and empties the list.
  void wake_all() noexcept;
  // Wakes the oldest waiter that still waits (skipping ones already woken or
  // cancelled); returns false when there was none.
  bool wake_one() noexcept;

  // The entries this list has looked at so far (each taken, skipped, swept
  // or searched through counts one): what its waiting has cost, a figure
  // that grows with the wake-ups and the waits, not with their product.
  std::uint64_t work() const noexcept { return work_; }

 private:
  std::deque<std::shared_ptr<Waiter>> waiters_;
  // The size at which the next `add` sweeps out the entries of ended waits.
  std::size_t sweep_at_ = MIN_SWEEP;
  std::uint64_t work_ = 0;
  static constexpr std::size_t MIN_SWEEP = 16;
};

// The hooks of a source whose readiness is a condition on a shared state,
// read with the state's `mu` held, and whose waiters park in the state's
// WaitList `List`. A source with no state (an empty handle) is always
// ready: nothing will ever come for it to wait for.
template <class State, class Ready>
bool ready_under_lock(State* st, const Ready& ready) {
  if (st == nullptr) return true;
  std::lock_guard lk(st->mu);
  return ready(*st);
}

template <auto List, class State, class Ready>
void attach_under_lock(State* st, const std::shared_ptr<Waiter>& w, const Ready& ready) {
  if (st == nullptr) {
    wake(*w);
    return;
  }
  std::lock_guard lk(st->mu);
  if (ready(*st))
    wake(*w);
  else
    (st->*List).add(w);
}

template <auto List, class State>
void detach_under_lock(State* st, const Waiter* w) noexcept {
  if (st == nullptr) return;
  std::lock_guard lk(st->mu);
  (st->*List).remove(w);
}

// A condition over state guarded by `Mutex`, evaluated by `Ready` with the
// mutex held. Lets a primitive expose several waitable conditions of one
// shared state (e.g. a queue's "item or end" and "room or receiver gone").
template <class State, bool (*Ready)(const State&), WaitList State::*List>
class GuardedCondition final : public Selectable {
 public:
  explicit GuardedCondition(std::shared_ptr<State> st) : st_(std::move(st)) {}
  bool ready() const override { return ready_under_lock(st_.get(), Ready); }

 private:
  void attach(const std::shared_ptr<Waiter>& w) override { attach_under_lock<List>(st_.get(), w, Ready); }
  void detach(const Waiter* w) noexcept override { detach_under_lock<List>(st_.get(), w); }
  std::shared_ptr<State> st_;
};

// Waits until `s` is ready (returns at once when it already is). Throws
// system_error(operation_aborted) when cancelled.
Awaitable<void> wait_ready(Selectable& s);

// Waits until at least one source is ready, then returns the index of one
// ready source chosen at random among those ready at that moment. Throws
// system_error(operation_aborted) when cancelled. `sources` must not be
// empty.
Awaitable<std::size_t> select_ready(std::vector<Selectable*> sources);

// Runs `op` and stores its result in `out` (helper for the templates that
// race an operation against something else).
template <class T>
Awaitable<void> store_result(Awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

}  // namespace detail
}  // namespace qm::runtime
