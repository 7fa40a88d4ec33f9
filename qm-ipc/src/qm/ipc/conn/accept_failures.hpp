// The pacing of failed accepts (out of descriptors, mostly), as a state
// machine that owns no clock: the listener stays readable while a connection
// waits in the backlog, so retrying at once spins a core and floods the log.
// After a failure the accept loop waits until `next()`; one line reports a
// burst of failures, and the next line comes only once ACCEPT_LOG_WINDOW has
// passed, with how many failures it stands for.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qm/runtime/duration.hpp"

namespace qm::ipc {

// After a failed accept the loop waits this long before the next one, and
// logs the condition at most once per ACCEPT_LOG_WINDOW.
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{50};
inline constexpr std::chrono::seconds ACCEPT_LOG_WINDOW{10};

class AcceptFailures {
 public:
  // A failure at `now`: the line to log, or nothing while a line written
  // less than ACCEPT_LOG_WINDOW ago already reported the condition.
  std::optional<std::string> failed(std::string_view error, runtime::TimePoint now);
  // An accept worked: the next failure is news again.
  void succeeded();
  // When to accept again after the last failure.
  runtime::TimePoint next() const { return next_; }

 private:
  std::optional<runtime::TimePoint> logged_;
  std::uint64_t unreported_ = 0;
  runtime::TimePoint next_{};
};

}  // namespace qm::ipc
