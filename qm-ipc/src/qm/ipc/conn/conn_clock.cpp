// The steady connection clock; see conn_clock.hpp.
#include "qm/ipc/conn/conn_clock.hpp"

#include "qm/runtime/timer.hpp"

namespace qm::ipc {
namespace {

// Forwards both calls to the runtime's clock and keeps no state, so connections can share one
// instance.
class SteadyConnClock final : public ConnClock {
 public:
  runtime::TimePoint now() override { return runtime::Clock::now(); }
  runtime::Awaitable<void> sleep_until(runtime::TimePoint t) override { return runtime::sleep_until(t); }
};

}  // namespace

std::shared_ptr<ConnClock> steady_conn_clock() {
  // Built once, on the first call, even when several threads arrive together.
  static const std::shared_ptr<ConnClock> clock = std::make_shared<SteadyConnClock>();
  return clock;
}

}  // namespace qm::ipc
