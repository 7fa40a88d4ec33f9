// Timers: sleeping, a restartable deadline, an interval with tick semantics,
// running an operation under a time limit, and the clock a task's timer
// machine goes by.
//
// Interval guarantees:
// - The first tick is due at construction (`FirstTick::immediately`) or one
//   period later (`FirstTick::after_period`); tick n is due at
//   first + n * period, whatever happens in between: ticks missed while the
//   owner was busy are delivered back to back, one per `tick()` /
//   `try_tick()`, until the schedule is caught up.
// - `tick()` waits for the next due tick and consumes it; `try_tick()`
//   consumes a due tick without waiting. `ready()` (Selectable) is "a tick
//   is due" and consumes nothing.
//
// Deadline guarantees: unarmed it is never ready (a wait on it lasts until
// cancelled); armed it is ready from its expiry on, until re-armed.
//
// All durations are clamped, never overflowed: a period or a sleep of
// Nanos::max() means "practically never".
//
// Thread safety: an Interval or Deadline belongs to one task: create it with
// that task's executor (`co_await boost::asio::this_coro::executor`) and use
// it only there.
#pragma once

#include "qm/runtime/duration.hpp"
#include "qm/runtime/wait.hpp"

#include <memory>
#include <optional>

namespace qm::runtime {

enum class FirstTick { immediately, after_period };

class Interval final : public Selectable {
 public:
  // A period below 1 ns is taken as 1 ns.
  Interval(Executor ex, Nanos period, FirstTick first);
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;
  ~Interval();

  // Waits for the next due tick, consumes it and returns the instant it was
  // due at.
  Awaitable<TimePoint> tick();
  // Consumes one due tick; false when none is due.
  bool try_tick();
  // Restarts the schedule: the next tick is due one period from now.
  void reset();
  TimePoint next_due() const;
  Nanos period() const;

  bool ready() const override;

  struct Impl;

 private:
  void attach(const std::shared_ptr<detail::Waiter>& w) override;
  void detach(const detail::Waiter* w) noexcept override;
  std::unique_ptr<Impl> impl_;
};

class Deadline final : public Selectable {
 public:
  explicit Deadline(Executor ex);  // unarmed
  Deadline(Deadline&&) noexcept;
  Deadline& operator=(Deadline&&) noexcept;
  ~Deadline();

  void expires_after(Nanos d);  // saturating
  void expires_at(TimePoint t);
  void disarm();
  bool armed() const;
  bool expired() const { return ready(); }
  // Waits until expired (for ever when unarmed, until cancelled).
  Awaitable<void> wait();

  bool ready() const override;

  struct Impl;

 private:
  void attach(const std::shared_ptr<detail::Waiter>& w) override;
  void detach(const detail::Waiter* w) noexcept override;
  std::unique_ptr<Impl> impl_;
};

// Sleeps on the calling coroutine's executor; cancellable.
Awaitable<void> sleep_for(Nanos d);
Awaitable<void> sleep_until(TimePoint t);

// Runs `op` with a time limit: true when it ended in time, false when the
// limit struck first, in which case `op` was cancelled (terminal) and has
// unwound before this returns. An exception from `op` is rethrown.
Awaitable<bool> with_timeout(Nanos limit, Awaitable<void> op);

// `op`'s result, or nullopt when the limit struck first (see above).
template <class T>
Awaitable<std::optional<T>> with_timeout(Nanos limit, Awaitable<T> op) {
  std::optional<T> out;
  bool in_time = co_await with_timeout(limit, detail::store_result(std::move(op), out));
  if (!in_time) out.reset();
  co_return out;
}

// The time a task's timer machine is stepped with and sleeps on: the steady
// clock in the daemon, one the test steps in tests (so that a verdict comes
// from the steps taken, never from how long a run took).
//
// Thread safety: called from the tasks that go by it, several at once.
class TimerClock {
 public:
  virtual ~TimerClock() = default;
  virtual TimePoint now() = 0;
  // Returns once now() has reached `t`; cancellable.
  virtual Awaitable<void> sleep_until(TimePoint t) = 0;
};

// The steady clock (one shared instance).
std::shared_ptr<TimerClock> steady_timer_clock();

// with_timeout on `clock`: `op` runs until it ends (true) or `clock`
// reaches `deadline` (false, `op` cancelled and unwound).
Awaitable<bool> with_deadline(std::shared_ptr<TimerClock> clock, TimePoint deadline, Awaitable<void> op);

template <class T>
Awaitable<std::optional<T>> with_deadline(std::shared_ptr<TimerClock> clock, TimePoint deadline, Awaitable<T> op) {
  std::optional<T> out;
  bool in_time = co_await with_deadline(std::move(clock), deadline, detail::store_result(std::move(op), out));
  if (!in_time) out.reset();
  co_return out;
}

}  // namespace qm::runtime
