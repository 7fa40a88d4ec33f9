// A connection's table once its teardown has closed it: late insertions are
// handed back (an open that outlived its client must release what it
// acquired), and the drain hands back everything that was in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "qm/ipc/conn/closable_table.hpp"

namespace qm::ipc {
namespace {

TEST(ClosableTable, ClosingDrainsAndRefusesLateInsertions) {
  ClosableTable<std::string, std::unique_ptr<int>> table;
  EXPECT_FALSE(table.insert("h1", std::make_unique<int>(1)));
  EXPECT_FALSE(table.insert("h2", std::make_unique<int>(2)));
  EXPECT_FALSE(table.insert("h3", std::make_unique<int>(3)));
  std::optional<std::unique_ptr<int>> taken = table.take("h2");
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, 2);
  EXPECT_FALSE(table.take("h2"));
  EXPECT_TRUE(table.visit("h3", [](std::unique_ptr<int>& v) { *v = 30; }));
  EXPECT_FALSE(table.visit("h2", [](std::unique_ptr<int>&) { ADD_FAILURE() << "visited a taken key"; }));

  auto drained = table.close_and_drain();
  std::sort(drained.begin(), drained.end());
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].first, "h1");
  EXPECT_EQ(*drained[0].second, 1);
  EXPECT_EQ(drained[1].first, "h3");
  EXPECT_EQ(*drained[1].second, 30);
  EXPECT_TRUE(table.empty());

  // After the teardown an insertion changes nothing and hands its value back.
  std::optional<std::unique_ptr<int>> refused = table.insert("h4", std::make_unique<int>(4));
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ(**refused, 4);
  EXPECT_FALSE(table.contains("h4"));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.close_and_drain().empty());
}

}  // namespace
}  // namespace qm::ipc
