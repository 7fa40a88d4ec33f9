// Interval, Deadline, sleeping and time limits over Asio's steady_timer, and
// racing an operation against a stop source.
//
// Readiness of an Interval or a Deadline is decided by the clock alone
// (`now >= due`); the Asio timer is only armed while a waiter is parked, to
// wake it at the due instant, and cancelled when the waiter leaves. So a
// select that picks another source loses no tick.
#include "qm/runtime/timer.hpp"

#include "qm/runtime/select.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace qm::runtime {

namespace {
void arm_timer(asio::steady_timer& t, TimePoint at, const std::shared_ptr<detail::Waiter>& w) {
  t.expires_at(at);
  t.async_wait([w](const error_code& ec) {
    if (!ec) detail::wake(*w);
  });
}
}  // namespace

struct Interval::Impl {
  Impl(Executor ex, Nanos p, TimePoint first) : timer(std::move(ex)), period(p), next(first) {}
  asio::steady_timer timer;
  Nanos period;
  TimePoint next;
};

Interval::Interval(Executor ex, Nanos period, FirstTick first) {
  if (period < Nanos(1)) period = Nanos(1);
  const TimePoint now = Clock::now();
  impl_ = std::make_unique<Impl>(std::move(ex), period,
                                 first == FirstTick::immediately ? now : saturating_add(now, period));
}
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;
Interval::~Interval() = default;

bool Interval::ready() const { return Clock::now() >= impl_->next; }

bool Interval::try_tick() {
  if (Clock::now() < impl_->next) return false;
  impl_->next = saturating_add(impl_->next, impl_->period);
  return true;
}

Awaitable<TimePoint> Interval::tick() {
  for (;;) {
    const TimePoint due = impl_->next;
    if (try_tick()) co_return due;
    co_await detail::wait_ready(*this);
  }
}

void Interval::reset() { impl_->next = saturating_add(Clock::now(), impl_->period); }
TimePoint Interval::next_due() const { return impl_->next; }
Nanos Interval::period() const { return impl_->period; }

void Interval::attach(const std::shared_ptr<detail::Waiter>& w) {
  if (ready())
    detail::wake(*w);
  else
    arm_timer(impl_->timer, impl_->next, w);
}

void Interval::detach(const detail::Waiter*) noexcept { impl_->timer.cancel(); }

struct Deadline::Impl {
  explicit Impl(Executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::optional<TimePoint> at;
};

Deadline::Deadline(Executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
Deadline::Deadline(Deadline&&) noexcept = default;
Deadline& Deadline::operator=(Deadline&&) noexcept = default;
Deadline::~Deadline() = default;

void Deadline::expires_after(Nanos d) { impl_->at = saturating_add(Clock::now(), d); }
void Deadline::expires_at(TimePoint t) { impl_->at = t; }
void Deadline::disarm() { impl_->at.reset(); }
bool Deadline::armed() const { return impl_->at.has_value(); }
bool Deadline::ready() const { return impl_->at && Clock::now() >= *impl_->at; }

Awaitable<void> Deadline::wait() { co_await detail::wait_ready(*this); }

void Deadline::attach(const std::shared_ptr<detail::Waiter>& w) {
  if (ready())
    detail::wake(*w);
  else if (impl_->at)
    arm_timer(impl_->timer, *impl_->at, w);
  // unarmed: parked until cancelled
}

void Deadline::detach(const detail::Waiter*) noexcept { impl_->timer.cancel(); }

Awaitable<void> sleep_until(TimePoint t) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(t);
  co_await timer.async_wait(asio::use_awaitable);
}

Awaitable<void> sleep_for(Nanos d) { return sleep_until(saturating_add(Clock::now(), d)); }

Awaitable<bool> with_timeout(Nanos limit, Awaitable<void> op) {
  // A parallel group waiting for the first completion of either, whatever
  // its outcome: the `||` operator of Asio waits for the first *success*,
  // which would hide a failure of `op` behind the timer.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(saturating_add(Clock::now(), limit));
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!op_error) co_return true;                // it ended in time (or just as the limit struck)
  if (order[0] == 0) std::rethrow_exception(op_error);  // it failed on its own
  if (!timer_error) co_return false;            // the limit struck and `op` was cancelled
  std::rethrow_exception(op_error);             // this wait itself was cancelled
}

namespace {

class SteadyTimerClock final : public TimerClock {
 public:
  TimePoint now() override { return Clock::now(); }
  Awaitable<void> sleep_until(TimePoint t) override { return runtime::sleep_until(t); }
};

}  // namespace

std::shared_ptr<TimerClock> steady_timer_clock() {
  static const std::shared_ptr<TimerClock> clock = std::make_shared<SteadyTimerClock>();
  return clock;
}

Awaitable<bool> with_deadline(std::shared_ptr<TimerClock> clock, TimePoint deadline, Awaitable<void> op) {
  // As with_timeout, with the limit slept on `clock`.
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, limit_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, clock->sleep_until(deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!op_error) co_return true;
  if (order[0] == 0) std::rethrow_exception(op_error);
  if (!limit_error) co_return false;
  std::rethrow_exception(op_error);
}

Awaitable<bool> until_ready(Selectable& stop, Awaitable<void> op) {
  if (stop.ready()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, stop_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, detail::wait_ready(stop), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!op_error) co_return true;
  if (order[0] == 0) std::rethrow_exception(op_error);
  if (!stop_error) co_return false;
  std::rethrow_exception(op_error);
}

}  // namespace qm::runtime
