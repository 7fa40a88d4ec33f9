// Character positions in texts: TextRef::offset_of_char, char_length and
// for_each_run against the text read back whole, while random edits (with
// characters of one, two, three and four UTF-8 bytes, pairs split in the
// middle, deletions over many items, typing that merges items, embeds and
// updates from another replica) move the search markers that the lookups
// start from.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ycrdt/doc.hpp"

using namespace ycrdt;

namespace {

// UTF-16 offsets before each character of the text and after the last one,
// read through for_each_run (an embed is one character of one unit).
std::vector<std::uint32_t> reference_offsets(const Txn& txn, const TextRef& t) {
  std::vector<std::uint32_t> out;
  std::uint32_t at = 0;
  t.for_each_run(txn, [&](std::string_view run, std::uint64_t units) {
    if (run.empty()) {
      for (std::uint64_t i = 0; i < units; ++i) out.push_back(at++);
      return true;
    }
    for (std::size_t i = 0; i < run.size();) {
      const auto c = static_cast<unsigned char>(run[i]);
      out.push_back(at);
      at += c >= 0xF0 ? 2 : 1;
      i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    return true;
  });
  out.push_back(at);
  return out;
}

// The id of each unit of the text, read through for_each_item.
std::vector<ID> reference_ids(const Txn& txn, const TextRef& t) {
  std::vector<ID> out;
  t.for_each_item(txn, [&](const ItemView& item) {
    if (item.deleted || !item.countable) return;
    for (std::uint32_t i = 0; i < item.length; ++i) out.push_back(ID{item.id.client, item.id.clock + i});
  });
  return out;
}

constexpr PlaceCost kNoLimit{~std::uint64_t(0), ~std::uint64_t(0)};

void expect_lookups(Doc& doc, const TextRef& t, std::mt19937& rng, const char* when) {
  auto txn = doc.read_txn();
  const std::vector<std::uint32_t> ref = reference_offsets(txn, t);
  ASSERT_EQ(ref.back(), t.length(txn)) << when;
  ASSERT_EQ(t.char_length(txn), ref.size() - 1) << when;
  const std::vector<ID> ids = reference_ids(txn, t);
  for (int i = 0; i < 12; ++i) {
    const std::size_t c = rng() % ref.size();
    ASSERT_EQ(t.offset_of_char(txn, c), std::optional<std::uint32_t>(ref[c])) << when << ", character " << c;
    ASSERT_TRUE(t.place_cost(txn, c, kNoLimit).has_value()) << when << ", character " << c;
    const std::uint32_t unit = ref[c];
    ASSERT_EQ(t.id_at(txn, unit), unit < ids.size() ? std::optional<ID>(ids[unit]) : std::nullopt)
        << when << ", unit " << unit;
  }
  EXPECT_EQ(t.offset_of_char(txn, ref.size()), std::nullopt) << when;
  EXPECT_EQ(t.place_cost(txn, ref.size(), kNoLimit), std::nullopt) << when;
}

const char* const kPieces[] = {"a", "hello ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "x\xF0\x9F\x8E\x89y",
                               "long enough run of words "};

TEST(CharIndex, LookupsMatchTheWholeTextThroughRandomEdits) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    Doc doc(DocOptions{.client_id = 7, .gc = true, .guid = "g"});
    Doc other(DocOptions{.client_id = 9, .gc = true, .guid = "g"});
    auto t = doc.get_text("t").value();
    for (int step = 0; step < 300; ++step) {
      const std::uint32_t len = [&] { return t.length(doc.read_txn()); }();
      const unsigned what = rng() % 10;
      if (what < 5 || len == 0) {
        // An insert anywhere (also between the halves of a pair).
        auto txn = doc.write_txn();
        t.insert(txn, len ? rng() % (len + 1) : 0, kPieces[rng() % std::size(kPieces)]);
      } else if (what < 7) {
        // Typing: characters one after another at one place (items merge).
        std::uint32_t at = rng() % (len + 1);
        for (int k = 0; k < 4; ++k) {
          auto txn = doc.write_txn();
          t.insert(txn, at, "k");
          ++at;
        }
      } else if (what < 9) {
        auto txn = doc.write_txn();
        const std::uint32_t at = rng() % len;
        t.remove_range(txn, at, 1 + rng() % std::min<std::uint32_t>(len - at, 40));
      } else if (rng() % 2) {
        auto txn = doc.write_txn();
        t.insert_embed(txn, rng() % (len + 1), Any(std::string("e")));
      } else {
        // An update from another replica (markers are dropped).
        ASSERT_TRUE(other.apply_update(doc.encode_state_as_update()));
        auto ot = other.get_text("t").value();
        {
          auto txn = other.write_txn();
          ot.insert(txn, rng() % (ot.length(txn) + 1), "\xF0\x9F\x98\x80remote");
        }
        ASSERT_TRUE(doc.apply_update(other.encode_state_as_update(doc.encode_state_vector()).value()));
      }
      expect_lookups(doc, t, rng, ("seed " + std::to_string(seed) + ", step " + std::to_string(step)).c_str());
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// What an insert costs by where it lands: inside a long piece (one item of
// many characters written at once) it copies that piece, at its edges
// nothing; a lookup far from every search marker passes many items; every
// look stops at its limit.
TEST(CharIndex, PlaceCostFollowsThePiecesAnInsertCutsAndTheWalkToThem) {
  constexpr std::uint64_t kLong = 100000;
  struct Case {
    const char* what;
    std::uint64_t chars;
    std::optional<PlaceCost> cost;  // within kNoLimit
  };
  Doc doc(DocOptions{.client_id = 3, .gc = true, .guid = "g"});
  auto t = doc.get_text("t").value();
  {
    // One long ASCII piece, cut once at 50,000 by another client's insert
    // of one character, with 10 characters deleted after it: the pieces are
    // [0, 50000) "X" [50000, 50010) deleted, then [50010, 100000).
    auto txn = doc.write_txn();
    t.insert(txn, 0, std::string(kLong, 'a'));
  }
  Doc other(DocOptions{.client_id = 4, .gc = true, .guid = "g"});
  ASSERT_TRUE(other.apply_update(doc.encode_state_as_update()));
  {
    auto ot = other.get_text("t").value();
    auto txn = other.write_txn();
    ot.insert(txn, 50000, "X");
  }
  ASSERT_TRUE(doc.apply_update(other.encode_state_as_update(doc.encode_state_vector()).value()));
  {
    auto txn = doc.write_txn();
    t.remove_range(txn, 50001, 10);
  }
  const std::uint64_t right = kLong - 50010;  // the bytes of the last piece
  // No search marker knows its character count yet: each look walks from
  // the start.
  const Case cases[] = {
      {"the start", 0, PlaceCost{1, 0}},
      {"inside the first piece", 1, PlaceCost{1, 50000}},
      {"the edge of the inserted character", 50000, PlaceCost{2, 0}},
      {"the edge after it", 50001, PlaceCost{4, 0}},
      {"inside the last piece", 50002, PlaceCost{4, right}},
      {"the end", kLong - 10 + 1, PlaceCost{4, 0}},
      {"past the end", kLong - 10 + 2, std::nullopt},
  };
  auto txn = doc.read_txn();
  for (const Case& c : cases) {
    const std::optional<PlaceCost> got = t.place_cost(txn, c.chars, kNoLimit);
    ASSERT_EQ(got.has_value(), c.cost.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->items, c.cost->items) << c.what;
    EXPECT_EQ(got->bytes, c.cost->bytes) << c.what;
    // Exactly at its cost it is told; one short in either count, not.
    EXPECT_TRUE(t.place_cost(txn, c.chars, *c.cost).has_value()) << c.what;
    if (c.cost->bytes > 0) {
      EXPECT_EQ(t.place_cost(txn, c.chars, {c.cost->items, c.cost->bytes - 1}), std::nullopt) << c.what;
    }
    EXPECT_EQ(t.place_cost(txn, c.chars, {c.cost->items - 1, c.cost->bytes}), std::nullopt) << c.what;
  }
  EXPECT_EQ(TextRef().place_cost(txn, 0, {0, 0})->items, 0u);
  EXPECT_EQ(TextRef().place_cost(txn, 1, kNoLimit), std::nullopt);
  EXPECT_EQ(TextRef().end_cost(txn, {0, 0})->items, 0u);
}

TEST(CharIndex, PlaceCostCountsTheBytesOfPiecesBeyondAsciiItCountsThrough) {
  Doc doc(DocOptions{.client_id = 3, .gc = true, .guid = "g"});
  auto t = doc.get_text("t").value();
  std::string accented;
  for (int i = 0; i < 1000; ++i) accented += "\xC3\xA9";  // 1,000 characters, 2,000 bytes
  {
    auto txn = doc.write_txn();
    t.insert(txn, 0, accented);
    t.insert(txn, 0, "abc");  // its own piece, before the other
  }
  auto txn = doc.read_txn();
  // Counting the characters of the accented piece reads it; an insert
  // inside it also cuts it.
  EXPECT_EQ(t.place_cost(txn, 0, kNoLimit)->bytes, 0u);
  EXPECT_EQ(t.place_cost(txn, 2, kNoLimit)->bytes, 3u);
  EXPECT_EQ(t.place_cost(txn, 3, kNoLimit)->bytes, 2000u);
  EXPECT_EQ(t.place_cost(txn, 4, kNoLimit)->bytes, 4000u);
  EXPECT_EQ(t.place_cost(txn, 1003, kNoLimit)->bytes, 2000u);
  // A limit below the piece's bytes stops the look before it reads them.
  EXPECT_EQ(t.place_cost(txn, 1003, {10, 1999}), std::nullopt);
  // The walk to the end counts the accented piece's characters too once
  // the text keeps character counts (from its first character lookup).
  EXPECT_EQ(t.end_cost(txn, kNoLimit)->bytes, 0u);
  ASSERT_TRUE(t.offset_of_char(txn, 1).has_value());
  EXPECT_EQ(t.end_cost(txn, kNoLimit)->bytes, 2000u);
}

TEST(CharIndex, PlaceCostWalksFromTheNearestMarker) {
  // 2,000 pieces of one character each (every other one from another
  // client, so that none merge).
  Doc doc(DocOptions{.client_id = 3, .gc = true, .guid = "g"});
  Doc other(DocOptions{.client_id = 4, .gc = true, .guid = "g"});
  auto t = doc.get_text("t").value();
  auto ot = other.get_text("t").value();
  for (int i = 0; i < 1000; ++i) {
    {
      auto txn = doc.write_txn();
      t.insert(txn, t.length(txn), "a");
    }
    ASSERT_TRUE(other.apply_update(doc.encode_state_as_update(other.encode_state_vector()).value()));
    {
      auto txn = other.write_txn();
      ot.insert(txn, ot.length(txn), "b");
    }
    ASSERT_TRUE(doc.apply_update(other.encode_state_as_update(doc.encode_state_vector()).value()));
  }
  // Updates from the other replica drop the markers: the look from the
  // start passes every piece before the place.
  {
    auto txn = doc.read_txn();
    EXPECT_EQ(t.place_cost(txn, 1500, kNoLimit)->items, 1501u);
    EXPECT_EQ(t.place_cost(txn, 1500, {100, 0}), std::nullopt);
    EXPECT_EQ(t.end_cost(txn, kNoLimit)->items, 2000u);
    EXPECT_EQ(t.end_cost(txn, {1999, 0}), std::nullopt);
  }
  // An insert there (on the pool, say) leaves a marker: the next look
  // nearby passes a few pieces.
  {
    auto txn = doc.write_txn();
    t.insert(txn, *t.offset_of_char(txn, 1500), "c");
  }
  {
    auto txn = doc.read_txn();
    const std::optional<PlaceCost> near = t.place_cost(txn, 1510, {100, 0});
    ASSERT_TRUE(near.has_value());
    EXPECT_LT(near->items, 20u);
  }
  // So does an append at the end: the next one walks a piece or two.
  {
    auto txn = doc.write_txn();
    t.insert(txn, t.length(txn), "d");
  }
  auto txn = doc.read_txn();
  const std::optional<PlaceCost> end = t.end_cost(txn, {10, 0});
  ASSERT_TRUE(end.has_value());
  EXPECT_LE(end->items, 2u);
}

TEST(CharIndex, EmptyAndMissingTexts) {
  Doc doc(DocOptions{.client_id = 1, .gc = true, .guid = "g"});
  auto t = doc.get_text("t").value();
  auto txn = doc.read_txn();
  EXPECT_EQ(t.offset_of_char(txn, 0), std::optional<std::uint32_t>(0));
  EXPECT_EQ(t.offset_of_char(txn, 1), std::nullopt);
  EXPECT_EQ(t.char_length(txn), 0u);
  EXPECT_EQ(TextRef().offset_of_char(txn, 0), std::optional<std::uint32_t>(0));
  EXPECT_EQ(t.id_at(txn, 0), std::nullopt);
}

}  // namespace
