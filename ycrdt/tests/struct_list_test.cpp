// The per-client struct list: clock search, splits (inserts) and merges
// (erases) checked against a plain vector, over long lists (many chunks,
// chunks split and joined) with small structs and with structs so long
// that a chunk's clocks no longer fit its compact index.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "ycrdt/struct_list.hpp"

using namespace ycrdt;
using namespace ycrdt::internal;

namespace {

struct Case {
  const char* name;
  std::uint64_t max_len;  // structs are 1..max_len long
  int huge_every;         // every n-th struct is ~2^40 long (0: none)
};

class StructListTest : public ::testing::TestWithParam<Case> {};

TEST_P(StructListTest, FindSplitAndMergeAgreeWithAPlainVector) {
  const Case c = GetParam();
  std::mt19937_64 rng(42);
  std::deque<Item> items;
  auto make = [&](Clock clock, std::uint64_t len) {
    Item& it = items.emplace_back();
    it.id = ID{1, clock};
    it.length = len;
    return &it;
  };
  StructList list;
  std::vector<Item*> ref;
  Clock clock = 0;
  for (int i = 0; i < 3000; i++) {
    std::uint64_t len = c.huge_every && i % c.huge_every == 0 ? (std::uint64_t{1} << 40) + 7 : 1 + rng() % c.max_len;
    Item* it = make(clock, len);
    list.push_back(it);
    ref.push_back(it);
    clock += len;
  }
  auto check = [&] {
    ASSERT_EQ(list.size(), ref.size());
    for (std::size_t i = 0; i < ref.size(); i++) ASSERT_EQ(list[i], ref[i]) << i;
    ASSERT_EQ(list.state(), clock);
    for (int q = 0; q < 300; q++) {
      std::size_t i = rng() % ref.size();
      Clock at = ref[i]->id.clock + rng() % ref[i]->length;
      ASSERT_EQ(list.find(at), i) << "clock " << at;
    }
    ASSERT_EQ(list.find(clock), list.size());
  };
  check();
  for (int round = 0; round < 4000; round++) {
    std::size_t i = rng() % ref.size();
    Item* s = ref[i];
    if (rng() % 2 == 0 && s->length > 1) {
      // Split s: its tail becomes a struct of its own after it.
      std::uint64_t diff = 1 + rng() % (s->length - 1);
      Item* tail = make(s->id.clock + diff, s->length - diff);
      s->length = diff;
      list.insert(i + 1, tail);
      ref.insert(ref.begin() + static_cast<std::ptrdiff_t>(i + 1), tail);
    } else if (i + 1 < ref.size()) {
      // Merge s with up to 300 right neighbours.
      std::size_t n = std::min<std::size_t>(1 + rng() % 300, ref.size() - i - 1);
      for (std::size_t k = 1; k <= n; k++) s->length += ref[i + k]->length;
      list.erase(i + 1, n);
      ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(i + 1), ref.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
    }
    if (ref.size() < 500) {
      for (int k = 0; k < 500; k++) {
        Item* it = make(clock, 1 + rng() % c.max_len);
        list.push_back(it);
        ref.push_back(it);
        clock += it->length;
      }
    }
    if (round % 200 == 0) check();
  }
  check();
}

INSTANTIATE_TEST_SUITE_P(Lengths, StructListTest,
                         ::testing::Values(Case{"small", 4, 0}, Case{"long", 1u << 20, 0}, Case{"huge", 50, 97}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
