// The decision cache: expiry, unverified marks and summon grants, driven by
// a hand-stepped clock.
#include "qm/decision/cache.hpp"

#include "qm/json/read.hpp"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::decision;

TEST(DecisionCache, NeverHeld) {
  DecisionCache cache;
  auto r = find_summon_grant(cache, "abc", 0, 1000.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no live bundle for 'abc'; decide again");
}
