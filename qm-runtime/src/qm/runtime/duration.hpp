// Clock types and saturating duration arithmetic for the async layer.
//
// Durations that come from configuration may be as long as 2^64 seconds,
// which does not fit in std::chrono::nanoseconds (about 292 years). Such
// values travel as `LongDuration` and are turned into nanoseconds or
// deadlines only through the helpers below, which clamp instead of
// overflowing: "forever" stays forever, it never wraps to the past.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace qm::runtime {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Nanos = std::chrono::nanoseconds;

// A non-negative duration of up to 2^64 - 1 seconds plus a fraction, with
// nanosecond resolution. `nanos` is always below 1'000'000'000.
struct LongDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static constexpr LongDuration from_seconds(std::uint64_t s) { return {s, 0}; }
  // Negative inputs give zero.
  static LongDuration from_nanos(Nanos n);
  // Builds a duration from seconds and a fraction given in nanoseconds; a
  // fraction of a second or more is carried into the seconds (saturating).
  static LongDuration from_parts(std::uint64_t seconds, std::uint64_t nanos);

  bool is_zero() const { return seconds == 0 && nanos == 0; }
  friend auto operator<=>(const LongDuration&, const LongDuration&) = default;
};

// a + b, clamped to [Nanos::min(), Nanos::max()].
Nanos saturating_add(Nanos a, Nanos b);
// d * factor, clamped to Nanos::max() (a negative d gives d * factor clamped
// to Nanos::min()).
Nanos saturating_mul(Nanos d, std::uint64_t factor);
// The duration in nanoseconds, Nanos::max() when it does not fit.
Nanos to_nanos_saturating(const LongDuration& d);

// t + d, clamped to TimePoint::max() / TimePoint::min().
TimePoint saturating_add(TimePoint t, Nanos d);
TimePoint saturating_add(TimePoint t, const LongDuration& d);
// t + d when representable as a TimePoint, otherwise nullopt (callers treat
// that as "no deadline").
std::optional<TimePoint> checked_add(TimePoint t, const LongDuration& d);

}  // namespace qm::runtime
