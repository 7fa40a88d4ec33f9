// When a worker gives its CPU away: only after a whole turn on the CPU
// without a break, and each turn counted from the last look or yield.
#include "qm/runtime/worker_turn.hpp"

#include <gtest/gtest.h>

namespace qm::runtime {
namespace {

using us = std::chrono::microseconds;

TEST(WorkerTurn, YieldsOnlyAfterATurnRunThrough) {
  struct Case {
    const char* what;
    us wall, cpu;  // since the turn began
    bool due, yield;
  };
  const Case cases[] = {
      {"within the turn", us(499), us(499), false, false},
      {"a turn on the CPU", us(500), us(500), true, true},
      {"a long handler", us(3000), us(2990), true, true},
      {"on the CPU for seven eighths", us(800), us(700), true, true},
      {"just under seven eighths", us(800), us(699), true, false},
      {"slept through most of it", us(600), us(50), true, false},
      {"idle for a second, then one handler", us(1000000), us(40), true, false},
  };
  for (const Case& c : cases) {
    const us wall0(7000), cpu0(1234);
    WorkerTurn turn(us(500), wall0, cpu0);
    EXPECT_EQ(turn.due(wall0 + c.wall), c.due) << c.what;
    if (c.due) {
      EXPECT_EQ(turn.ran_through(wall0 + c.wall, cpu0 + c.cpu), c.yield) << c.what;
    }
  }
}

TEST(WorkerTurn, EachLookAndEachYieldStartsTheNextTurn) {
  WorkerTurn turn(us(500), us(0), us(0));
  // A turn mostly asleep: no yield, and the next turn counts from here.
  ASSERT_TRUE(turn.due(us(600)));
  EXPECT_FALSE(turn.ran_through(us(600), us(100)));
  EXPECT_FALSE(turn.due(us(1000)));
  // The next turn run through from there (not from the start) yields.
  ASSERT_TRUE(turn.due(us(1100)));
  EXPECT_TRUE(turn.ran_through(us(1100), us(600)));
  // The yield took the CPU away for a while: the turn starts when it is back.
  turn.restart(us(3000), us(610));
  EXPECT_FALSE(turn.due(us(3400)));
  ASSERT_TRUE(turn.due(us(3500)));
  EXPECT_TRUE(turn.ran_through(us(3500), us(1110)));
}

}  // namespace
}  // namespace qm::runtime
