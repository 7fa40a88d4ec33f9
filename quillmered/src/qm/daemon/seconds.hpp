// Seconds given as a floating-point number, turned into a `Duration`.
#pragma once

#include <optional>

#include "qm/runtime/duration.hpp"

namespace qm::daemon {

// A span of time that can reach 2^64 seconds (whole seconds plus
// nanoseconds); conversions to chrono types saturate (qm-runtime).
using Duration = runtime::LongDuration;

// Seconds as a duration rounded to the nearest nanosecond; nothing for a
// negative value, NaN, infinity or 2^64 seconds or more (minus zero is zero).
std::optional<Duration> duration_from_seconds(double seconds);

}  // namespace qm::daemon
