// Signed bundles: the order of the checks and their texts, RFC 3339 reading
// and repr rendering.
#include "qm/decision/bundle.hpp"

#include "qm/json/read.hpp"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::decision;

TEST(Rfc3339, Examples) {
  EXPECT_EQ(parse_rfc3339_text("1970-01-01T00:00:00Z"), 0.0);
}
