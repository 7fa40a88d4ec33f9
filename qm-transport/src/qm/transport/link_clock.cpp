// The Ping schedule; see link_clock.hpp.
#include "qm/transport/link_clock.hpp"

#include "qm/runtime/timer.hpp"

#include <algorithm>
#include <cstdint>

namespace qm::transport {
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
