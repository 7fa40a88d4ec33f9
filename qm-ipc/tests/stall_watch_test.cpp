// The writer's stall watch stepped by hand: no socket, no clock.
#include "qm/ipc/conn/stall_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qm::ipc {
namespace {

using namespace std::chrono_literals;
using Verdict = StallWatch::Verdict;

struct Step {
  int at_ms;                 // the look, in ms after the start
  StallWatch::Sample sample;  // what the socket and the queue show
  Verdict verdict;
};

// Runs the steps against a watch with a 100 ms limit that started at 0 with
// nothing written, nothing unread and the queue not full.
void run(const char* what, const std::vector<Step>& steps) {
  const runtime::TimePoint t0{};
  StallWatch watch(100ms, t0, StallWatch::Sample{});
  for (const Step& s : steps) {
    EXPECT_EQ(watch.step(t0 + std::chrono::milliseconds(s.at_ms), s.sample), s.verdict) << what << " at " << s.at_ms;
  }
}

constexpr StallWatch::Sample full{0, 0, true};
constexpr StallWatch::Sample not_full{0, 0, false};

TEST(StallWatch, ClosesAfterALimitOfNothingWithTheQueueFullThenDrops) {
  run("stalled", {{25, full, Verdict::keep},
                  {99, full, Verdict::keep},
                  {100, full, Verdict::close},
                  // Once stalled, the queue no longer matters.
                  {150, not_full, Verdict::keep},
                  {199, not_full, Verdict::keep},
                  {200, not_full, Verdict::drop}});
  run("a queue that empties restarts the wait", {{50, full, Verdict::keep},
                                                 {75, not_full, Verdict::keep},
                                                 {150, full, Verdict::keep},
                                                 {174, full, Verdict::keep},
                                                 {175, full, Verdict::close}});
  run("a piece written restarts the wait", {{60, full, Verdict::keep},
                                            {90, {10, 0, true}, Verdict::keep},
                                            {180, {10, 0, true}, Verdict::keep},
                                            {190, {10, 0, true}, Verdict::close}});
  run("the client reading restarts the wait", {{60, {0, 500, true}, Verdict::keep},
                                               {120, {0, 400, true}, Verdict::keep},
                                               {219, {0, 400, true}, Verdict::keep},
                                               {220, {0, 400, true}, Verdict::close},
                                               // Progress after the close spares the socket.
                                               {300, {0, 300, true}, Verdict::keep},
                                               {399, {0, 300, true}, Verdict::keep},
                                               {400, {0, 300, true}, Verdict::drop}});
}

TEST(StallWatch, LooksFourTimesPerLimit) {
  const runtime::TimePoint t0{};
  StallWatch watch(100ms, t0, StallWatch::Sample{});
  EXPECT_EQ(watch.next(), t0 + 25ms);
  watch.step(t0 + 30ms, full);
  EXPECT_EQ(watch.next(), t0 + 55ms);
  // A limit of nothing is taken as the smallest one.
  StallWatch tiny(0ms, t0, StallWatch::Sample{});
  EXPECT_EQ(tiny.limit(), runtime::Nanos(1));
  EXPECT_EQ(tiny.next(), t0 + runtime::Nanos(1));
}

}  // namespace
}  // namespace qm::ipc
