// UTF-16 counts and relative positions, checked against what the shared
// text type itself reports.
#include "qm/surfaces/text_position.hpp"
#include "test_util.hpp"

namespace qm::surfaces {
namespace {

using test::W;

using test::grin;

TEST(Utf16, LengthsAndPrefixes) {
  EXPECT_EQ(utf16_len(""), 0u);
  EXPECT_EQ(utf16_len("a\xC3\xA9" + grin), 4u);
  // An index counts characters and the result counts UTF-16 units, so one character of grin + "a"
  // gives 2 and two give 3. A count beyond the text gives nullopt instead of being clamped, while
  // 0 is valid even for an empty text.
  EXPECT_EQ(utf16_prefix_len(grin + "a", 1), 2u);
  EXPECT_EQ(utf16_prefix_len(grin + "a", 2), 3u);
  EXPECT_EQ(utf16_prefix_len(grin + "a", 0), 0u);
  EXPECT_EQ(utf16_prefix_len(grin + "a", 3), std::nullopt);
  EXPECT_EQ(utf16_prefix_len("", 0), 0u);
  EXPECT_EQ(utf16_prefix_len("", 1), std::nullopt);
}

struct Doc {
  ycrdt::Doc doc{test::client(5)};
  // Initialised from doc, so doc has to stay declared above it.
  ycrdt::TextRef text = ensure_root_text(doc, "markdown").value();
};

// An index equal to the length has no unit to point at, so the position carries the root name and
// no item. A smaller index is pinned to an item by client and clock.
TEST(RelativePositionAt, EndStartAndPastTheEnd) {
  Doc d;
  {
    auto txn = d.doc.read_txn();
    auto end = relative_position_at(txn, d.text, "markdown", 0);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->tname, "markdown");
    EXPECT_FALSE(end->item);
    auto past = relative_position_at(txn, d.text, "markdown", 1);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "1 is past the end of the text (0 units)");
  }
  {
    auto txn = d.doc.write_txn();
    // The four units take clocks 0 to 3: "a" is 0, the emoji 1 and 2, "b" is 3. Index 3 below
    // therefore resolves to clock 3 of client 5.
    d.text.insert(txn, 0, "a" + grin + "b");
  }
  auto txn = d.doc.read_txn();
  EXPECT_EQ(relative_position_at(txn, d.text, "markdown", 5).error().message,
            "5 is past the end of the text (4 units)");
  EXPECT_EQ(relative_position_at(txn, d.text, "markdown", 4)->tname, "markdown");
  auto at3 = relative_position_at(txn, d.text, "markdown", 3);
  ASSERT_TRUE(at3 && at3->item);
  EXPECT_EQ(at3->item->client, 5u);
  EXPECT_EQ(at3->item->clock, 3u);
  EXPECT_EQ(at3->assoc, 0);
}

TEST(RelativePositionAt, SkipsDeletedItemsAndMatchesTheLibrary) {
  Doc d;
  {
    auto txn = d.doc.write_txn();
    d.text.insert(txn, 0, "hello");
  }
  {
    auto txn = d.doc.write_txn();
    // "hello" holds clocks 0 to 4 and this insert 5 to 10. Deleting three units renumbers nothing,
    // so index 0 ends up at clock 3.
    d.text.insert(txn, 5, " world");
    d.text.remove_range(txn, 0, 3);  // "lo world"
  }
  auto txn = d.doc.read_txn();
  // The bound is inclusive so that the end position, index 8, is compared as well.
  for (std::uint32_t i = 0; i <= d.text.length(txn); ++i) {
    auto ours = relative_position_at(txn, d.text, "markdown", i);
    ASSERT_TRUE(ours) << i;
    EXPECT_EQ(*ours, ycrdt::relative_position_from_index(txn, d.text, i)) << i;
  }
  EXPECT_EQ(relative_position_at(txn, d.text, "markdown", 0)->item->clock, 3u);
}

TEST(RelativePositionJson, Forms) {
  ycrdt::RelativePosition item;
  item.item = ycrdt::ID{123456789, 42};
  EXPECT_EQ(W(relative_position_json(item, "markdown")),
            R"({"assoc":0,"item":{"client":123456789,"clock":42},"tname":"markdown","type":null})");
  ycrdt::RelativePosition end;
  end.tname = "html";
  EXPECT_EQ(W(relative_position_json(end, "html")), R"({"assoc":0,"item":null,"tname":"html","type":null})");
  // The name passed in replaces the "x" of the input, a missing item becomes null, and assoc is
  // kept.
  EXPECT_EQ(W(relative_position_json(test::J(R"({"assoc":-1,"tname":"x"})"), "html")),
            R"({"assoc":-1,"item":null,"tname":"html","type":null})");
}

}  // namespace
}  // namespace qm::surfaces
