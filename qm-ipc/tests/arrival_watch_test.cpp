// The time limit of an incoming message stepped by hand: no socket, no
// clock.
#include "qm/ipc/conn/arrival_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace qm::ipc {
namespace {

using namespace std::chrono_literals;
using ArrivalVerdict = ArrivalWatch::Verdict;

struct ArrivalStep {
  int at_ms;                  // the instant, in ms after the start
  bool bytes;                 // bytes of the message arrived then
  ArrivalVerdict verdict;     // the look at that instant
  std::optional<int> next_ms;  // when the watch looks next (none: not begun)
};

// Runs the steps against a watch with a 300 ms limit.
void run_arrival(const char* what, const std::vector<ArrivalStep>& steps) {
  const runtime::TimePoint t0{};
  ArrivalWatch watch(300ms);
  for (const ArrivalStep& s : steps) {
    const runtime::TimePoint now = t0 + std::chrono::milliseconds(s.at_ms);
    if (s.bytes) watch.began(now);
    EXPECT_EQ(watch.step(now), s.verdict) << what << " at " << s.at_ms;
    EXPECT_EQ(watch.next(), s.next_ms ? t0 + std::chrono::milliseconds(*s.next_ms) : runtime::TimePoint::max())
        << what << " at " << s.at_ms;
  }
}

TEST(ArrivalWatch, AMessageMustBeWholeWithinTheLimitFromItsFirstBytes) {
  run_arrival("idle between messages", {{0, false, ArrivalVerdict::wait, std::nullopt},
                                {100'000, false, ArrivalVerdict::wait, std::nullopt}});
  run_arrival("too slow", {{1000, true, ArrivalVerdict::wait, 1300},
                   {1299, false, ArrivalVerdict::wait, 1300},
                   {1300, false, ArrivalVerdict::too_slow, 1300},
                   {5000, false, ArrivalVerdict::too_slow, 1300}});
  // More bytes do not restart the clock: the limit covers the whole
  // message, however steadily it trickles in.
  run_arrival("trickling", {{10, true, ArrivalVerdict::wait, 310},
                    {200, true, ArrivalVerdict::wait, 310},
                    {309, true, ArrivalVerdict::wait, 310},
                    {310, true, ArrivalVerdict::too_slow, 310}});
  // A timer may wake late, never early; a look before the end says wait.
  run_arrival("an early look", {{0, true, ArrivalVerdict::wait, 300}, {150, false, ArrivalVerdict::wait, 300}});
}

TEST(ArrivalWatch, ExtremeLimits) {
  const runtime::TimePoint t0{};
  ArrivalWatch none(0ms);
  none.began(t0);
  EXPECT_EQ(none.step(t0), ArrivalVerdict::too_slow);
  // A limit past the end of time never comes.
  ArrivalWatch endless(runtime::Nanos::max());
  endless.began(t0 + 1h);
  EXPECT_EQ(endless.next(), runtime::TimePoint::max());
  EXPECT_EQ(endless.step(t0 + std::chrono::hours(24 * 365 * 100)), ArrivalVerdict::wait);
}

}  // namespace
}  // namespace qm::ipc
