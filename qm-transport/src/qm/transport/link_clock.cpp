// The steady link clock and the Ping schedule; see link_clock.hpp.
#include "qm/transport/link_clock.hpp"

#include "qm/runtime/timer.hpp"

#include <algorithm>
#include <cstdint>

namespace qm::transport {
namespace {

class SteadyLinkClock final : public LinkClock {
 public:
  runtime::TimePoint now() override { return runtime::Clock::now(); }
  runtime::Awaitable<void> sleep_until(runtime::TimePoint t) override { return runtime::sleep_until(t); }
};

}  // namespace

std::shared_ptr<LinkClock> steady_link_clock() {
  static const std::shared_ptr<LinkClock> clock = std::make_shared<SteadyLinkClock>();
  return clock;
}

namespace detail {

runtime::Awaitable<void> tick_pings(std::shared_ptr<LinkClock> clock, runtime::TimePoint opened,
                                    runtime::Nanos period, runtime::Notify due) {
  period = std::max(period, runtime::Nanos(1));
  runtime::TimePoint next = runtime::saturating_add(opened, period);
  for (;;) {
    co_await clock->sleep_until(next);
    due.notify_one();
    // The next Ping due after now: those missed meanwhile are already
    // covered by the permit just left.
    const auto missed = static_cast<std::uint64_t>((clock->now() - next) / period);
    next = runtime::saturating_add(next, runtime::saturating_mul(period, missed + 1));
  }
}

}  // namespace detail
}  // namespace qm::transport
