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

void expect_lookups(Doc& doc, const TextRef& t, std::mt19937& rng, const char* when) {
  auto txn = doc.read_txn();
  const std::vector<std::uint32_t> ref = reference_offsets(txn, t);
  ASSERT_EQ(ref.back(), t.length(txn)) << when;
  ASSERT_EQ(t.char_length(txn), ref.size() - 1) << when;
  for (int i = 0; i < 12; ++i) {
    const std::size_t c = rng() % ref.size();
    ASSERT_EQ(t.offset_of_char(txn, c), std::optional<std::uint32_t>(ref[c])) << when << ", character " << c;
  }
  EXPECT_EQ(t.offset_of_char(txn, ref.size()), std::nullopt) << when;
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

TEST(CharIndex, EmptyAndMissingTexts) {
  Doc doc(DocOptions{.client_id = 1, .gc = true, .guid = "g"});
  auto t = doc.get_text("t").value();
  auto txn = doc.read_txn();
  EXPECT_EQ(t.offset_of_char(txn, 0), std::optional<std::uint32_t>(0));
  EXPECT_EQ(t.offset_of_char(txn, 1), std::nullopt);
  EXPECT_EQ(t.char_length(txn), 0u);
  EXPECT_EQ(TextRef().offset_of_char(txn, 0), std::optional<std::uint32_t>(0));
}

}  // namespace
