// Saturating duration arithmetic at the edges: durations up to 2^64 s must
// clamp to "for ever", never wrap.
#include "qm/runtime/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qm::runtime {
namespace {

// Checks three layers of time arithmetic: signed nanosecond counts, the wider pair of unsigned
// seconds and nanoseconds, and sums with a clock reading. Tables pair inputs with exact results,
// and the limits below serve both as operands and as expected clamps. The tests share no mutable
// state, so their order doesn't matter.
constexpr auto kMax = Nanos::max();
constexpr auto kMin = Nanos::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(Duration, SaturatingAddAndMul) {
  struct AddCase {
    Nanos a, b, want;
  } adds[] = {
      {Nanos(1), Nanos(2), Nanos(3)},
      {kMax, Nanos(1), kMax},
      {kMax - Nanos(5), Nanos(5), kMax},
      {kMin, Nanos(-1), kMin},
      {kMax, kMin, Nanos(-1)},
  };
  for (const auto& c : adds) EXPECT_EQ(saturating_add(c.a, c.b), c.want) << c.a.count() << " + " << c.b.count();

  // The factor is unsigned and may exceed the signed range. Wrapping in 64 bits would turn 3 *
  // 2^62 negative and -2 * 2^63 into 0; the sign of the duration picks the limit instead.
  struct MulCase {
    Nanos d;
    std::uint64_t f;
    Nanos want;
  } muls[] = {
      {std::chrono::seconds(1), 65536, std::chrono::seconds(65536)},
      {std::chrono::seconds(1), kU64Max, kMax},
      {Nanos(3), std::uint64_t(1) << 62, kMax},
      {Nanos(0), kU64Max, Nanos(0)},
      {Nanos(-2), std::uint64_t(1) << 63, kMin},
      {std::chrono::seconds(30), 0, Nanos(0)},
  };
  for (const auto& c : muls) EXPECT_EQ(saturating_mul(c.d, c.f), c.want) << c.d.count() << " * " << c.f;
}

TEST(Duration, LongDurationsClampToForever) {
  struct Case {
    LongDuration d;
    Nanos want;
  } cases[] = {
      {{0, 0}, Nanos(0)},
      {{2, 500'000'000}, Nanos(2'500'000'000)},
      {{9'223'372'036, 854'775'807}, kMax},  // exactly the largest value
      {{9'223'372'036, 854'775'808}, kMax},
      {{9'223'372'037, 0}, kMax},
      {{kU64Max, 999'999'999}, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(to_nanos_saturating(c.d), c.want) << c.d.seconds;

  // Read once, so both sides of each comparison start from the same instant.
  const TimePoint now = Clock::now();
  EXPECT_EQ(checked_add(now, LongDuration::from_seconds(10)), now + std::chrono::seconds(10));
  EXPECT_EQ(checked_add(now, LongDuration::from_seconds(kU64Max)), std::nullopt);
  // This duration still fits Nanos as exactly kMax; it is adding it to a reading past the clock's
  // epoch that overflows.
  EXPECT_EQ(checked_add(now, LongDuration{9'223'372'036, 854'775'807}), std::nullopt);
  EXPECT_EQ(saturating_add(now, LongDuration::from_seconds(kU64Max)), TimePoint::max());
  EXPECT_EQ(saturating_add(now, kMax), TimePoint::max());
  EXPECT_EQ(saturating_add(TimePoint::max(), Nanos(1)), TimePoint::max());
}

TEST(Duration, LongDurationConstruction) {
  EXPECT_EQ(LongDuration::from_nanos(Nanos(1'500'000'001)), (LongDuration{1, 500'000'001}));
  EXPECT_EQ(LongDuration::from_nanos(Nanos(-5)), LongDuration{});
  EXPECT_EQ(LongDuration::from_parts(1, 2'000'000'003), (LongDuration{3, 3}));
  // The carried second has no room in the seconds field, so both fields go to their largest
  // values.
  EXPECT_EQ(LongDuration::from_parts(kU64Max, 1'000'000'000), (LongDuration{kU64Max, 999'999'999}));
  EXPECT_LT(LongDuration::from_seconds(2), (LongDuration{2, 1}));
  EXPECT_TRUE(LongDuration{}.is_zero());
}

}  // namespace
}  // namespace qm::runtime
