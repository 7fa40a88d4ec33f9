// The op "status": the daemon, every warm session and the daemon's
// counters.
#pragma once

#include <string_view>

#include "qm/ipc/conn/connection.hpp"
#include "qm/json/value.hpp"
#include "qm/runtime/duration.hpp"

namespace qm::ipc {

// Never fails. `now` is the monotonic time the answer is taken at.
json::Value op_status(const Connection& connection, runtime::TimePoint now);

// Seconds as a JSON number rounded to whole seconds (half away from zero)
// with one fractional digit: 42.0; 0.0 for a negative span.
json::Value whole_seconds_value(runtime::Nanos span);

}  // namespace qm::ipc
