// Saturating duration arithmetic: clamps at the ends of the representable
// range instead of overflowing (signed overflow would be undefined, and a
// wrapped deadline would lie in the past).
#include "qm/runtime/duration.hpp"

#include <limits>

namespace qm::runtime {

namespace {
using Rep = Nanos::rep;
constexpr Rep kMax = std::numeric_limits<Rep>::max();
constexpr Rep kMin = std::numeric_limits<Rep>::min();
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// Signed addition can overflow only when both operands have the same sign, so the sign of b alone
// tells which end was passed.
Rep add_sat(Rep a, Rep b) {
  Rep r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
}  // namespace

LongDuration LongDuration::from_nanos(Nanos n) {
  if (n.count() <= 0) return {};
  const auto c = static_cast<std::uint64_t>(n.count());
  return {c / kNanosPerSecond, static_cast<std::uint32_t>(c % kNanosPerSecond)};
}

// The carry keeps the fraction below one second: 1 s and 2'500'000'000 ns give a carry of 2 and
// the result {3, 500'000'000}.
LongDuration LongDuration::from_parts(std::uint64_t seconds, std::uint64_t nanos) {
  const std::uint64_t carry = nanos / kNanosPerSecond;
  std::uint64_t s;
  if (__builtin_add_overflow(seconds, carry, &s)) return {std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  return {s, static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
}

Nanos saturating_add(Nanos a, Nanos b) { return Nanos(add_sat(a.count(), b.count())); }

Nanos saturating_mul(Nanos d, std::uint64_t factor) {
  const Rep c = d.count();
  if (c == 0 || factor == 0) return Nanos(0);
  // A factor above kMax would not survive the cast to Rep below. With c nonzero the product is
  // then at or beyond the limit on c's side, so clamping here is exact.
  if (factor > static_cast<std::uint64_t>(kMax)) return Nanos(c > 0 ? kMax : kMin);
  Rep r;
  if (__builtin_mul_overflow(c, static_cast<Rep>(factor), &r)) return Nanos(c > 0 ? kMax : kMin);
  return Nanos(r);
}

Nanos to_nanos_saturating(const LongDuration& d) {
  // The quotient is 9'223'372'036, the largest count of whole seconds that fits in Rep; the
  // multiplication below relies on this test.
  if (d.seconds > static_cast<std::uint64_t>(kMax) / kNanosPerSecond) return Nanos(kMax);
  const Rep whole = static_cast<Rep>(d.seconds * kNanosPerSecond);
  // In that last second a fraction above 854'775'807 ns still passes kMax, so the sum has to
  // saturate as well.
  return Nanos(add_sat(whole, static_cast<Rep>(d.nanos)));
}

TimePoint saturating_add(TimePoint t, Nanos d) {
  const auto since = std::chrono::duration_cast<Nanos>(t.time_since_epoch());
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(saturating_add(since, d)));
}

TimePoint saturating_add(TimePoint t, const LongDuration& d) {
  return saturating_add(t, to_nanos_saturating(d));
}

std::optional<TimePoint> checked_add(TimePoint t, const LongDuration& d) {
  if (d.seconds > static_cast<std::uint64_t>(kMax) / kNanosPerSecond) return std::nullopt;
  Rep n, r;
  // Passing the seconds test is not enough: at 9'223'372'036 s the fraction can still overflow.
  if (__builtin_add_overflow(static_cast<Rep>(d.seconds * kNanosPerSecond), static_cast<Rep>(d.nanos), &n))
    return std::nullopt;
  const auto since = std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count();
  if (__builtin_add_overflow(since, n, &r)) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Nanos(r)));
}

}  // namespace qm::runtime
