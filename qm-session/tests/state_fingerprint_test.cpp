// The state vector's fingerprint kept up to date (StateFingerprint) against
// the fingerprint of the whole encoding worked out from nothing, across
// changes at every place of the encoding, new clients, and clocks whose
// encoding grows.
#include "qm/session/state_fingerprint.hpp"

#include "qm/protocol/fingerprint.hpp"
#include "ycrdt/doc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace qm::session {
namespace {

constexpr std::size_t K = StateFingerprint::BLOCK_ENTRIES;

// A state vector as a document keeps it: clients only come, clocks only grow.
class Model {
public:
  void set(ycrdt::ClientId client, ycrdt::Clock clock) {
    auto [at, added] = states_.emplace(client, clock);
    if (!added) {
      ASSERT_GT(clock, at->second);
      at->second = clock;
    }
  }
  void grow(ycrdt::ClientId client, ycrdt::Clock by = 1) { set(client, states_.at(client) + by); }
  // A client new to the state vector.
  void add(std::mt19937& rng) {
    for (;;) {
      const ycrdt::ClientId client = 1 + rng();
      if (states_.emplace(client, 1 + rng() % 5000).second) return;
    }
  }
  // The client at `position` in the encoding's order (the largest first).
  ycrdt::ClientId at(std::size_t position) const { return std::prev(states_.end(), static_cast<std::ptrdiff_t>(position) + 1)->first; }
  std::size_t size() const { return states_.size(); }
  bool has(ycrdt::ClientId client) const { return states_.contains(client); }

  std::vector<ycrdt::StateEntry> entries() const { return {states_.begin(), states_.end()}; }
  std::uint64_t sum() const {
    std::uint64_t s = 0;
    for (const auto& [client, clock] : states_) s += clock;
    return s;
  }

private:
  std::map<ycrdt::ClientId, ycrdt::Clock> states_;
};

// Every kept fingerprint agrees with the one worked out from nothing.
void expect_same(StateFingerprint& kept, const Model& m, const std::string& where) {
  const std::vector<ycrdt::StateEntry> entries = m.entries();
  EXPECT_EQ(kept.of(entries, m.sum()), protocol::fingerprint_of(ycrdt::encode_state_entries(entries))) << where;
}

// Clients spread over 32 bits (their var-uints 1 to 5 bytes) and clocks of
// 1 and 2 bytes.
Model many(std::size_t n, std::uint32_t seed) {
  Model m;
  std::mt19937 rng(seed);
  while (m.size() < n) {
    const ycrdt::ClientId client = rng() >> (rng() % 32);
    const ycrdt::Clock clock = 1 + rng() % 300;
    if (client != 0 && !m.has(client)) m.set(client, clock);
  }
  return m;
}

TEST(StateFingerprint, ChangesAtEveryPlaceOfTheEncoding) {
  const std::size_t n = 3 * K - 72;  // two whole blocks and a short one
  struct Case {
    const char* name;
    std::vector<std::size_t> positions;  // in the encoding's order; grown together
    ycrdt::Clock by;
  };
  const Case cases[] = {
      {"front", {0}, 1},
      {"middle", {n / 2}, 1},
      {"end", {n - 1}, 1},
      {"last of a block", {K - 1}, 1},
      {"first of a block", {K}, 1},
      {"first of the short block", {2 * K}, 1},
      {"clock past 127 (entry one byte longer)", {K + 5}, 200},
      {"clock past 16383", {7}, 20000},
      {"several at once", {3, K + 17, n - 2}, 1},
      {"several in one block", {K + 1, K + 2, 2 * K - 1}, 90},
  };
  for (const Case& c : cases) {
    Model m = many(n, 7);
    StateFingerprint kept;
    expect_same(kept, m, c.name);
    for (int round = 0; round < 3; ++round) {
      for (std::size_t p : c.positions) m.grow(m.at(p), c.by);
      expect_same(kept, m, std::string(c.name) + ", round " + std::to_string(round));
    }
  }
}

TEST(StateFingerprint, NewClientsAndCountsWhoseEncodingGrows) {
  // The count that opens the encoding is 1 byte up to 127 entries, 2 up to
  // 16383, then 3.
  struct Case {
    std::size_t from, to;
  };
  const Case cases[] = {{0, 3}, {126, 129}, {K - 1, K + 1}, {16382, 16385}};
  for (const Case& c : cases) {
    Model m = many(c.from, 11);
    StateFingerprint kept;
    expect_same(kept, m, "before " + std::to_string(c.from));
    std::mt19937 rng(5);
    while (m.size() < c.to) {
      m.add(rng);
      expect_same(kept, m, "at " + std::to_string(m.size()) + " entries");
      m.grow(m.at(m.size() / 3));
      expect_same(kept, m, "an edit at " + std::to_string(m.size()) + " entries");
    }
  }
}

TEST(StateFingerprint, EmptyAndUnchanged) {
  StateFingerprint kept;
  EXPECT_EQ(kept.of({}, 0), protocol::fingerprint_of(ycrdt::encode_state_entries({})));
  EXPECT_EQ(kept.work({}, 0, 10), 0u);
  const Model m = many(2 * K, 3);
  expect_same(kept, m, "grown from empty");
  EXPECT_EQ(kept.work(m.entries(), m.sum(), 10), 0u);
  expect_same(kept, m, "unchanged");
}

TEST(StateFingerprint, RandomChangesBetweenComputations) {
  Model m = many(5 * K + 300, 21);
  StateFingerprint kept;
  expect_same(kept, m, "start");
  std::mt19937 rng(99);
  for (int step = 0; step < 200; ++step) {
    // Up to a few hundred changes between two fingerprints, now and then a
    // client new to the document among them.
    const std::size_t changes = rng() % 4 == 0 ? 1 + rng() % 300 : 1 + rng() % 3;
    for (std::size_t i = 0; i < changes; ++i) {
      if (rng() % 50 == 0) {
        m.add(rng);
        continue;
      }
      m.grow(m.at(rng() % m.size()), 1 + rng() % 20000);
    }
    expect_same(kept, m, "step " + std::to_string(step));
    if (HasFailure()) return;
  }
}

TEST(StateFingerprint, WorkIsWhatFollowsTheFirstChange) {
  const std::size_t n = 40 * K;
  Model m = many(n, 13);
  StateFingerprint kept;
  expect_same(kept, m, "start");
  const std::size_t limit = 100 * K;

  // At the end of the encoding (the smallest client): its block, summed and
  // hashed again.
  m.grow(m.at(n - 1));
  EXPECT_LE(kept.work(m.entries(), m.sum(), limit), 2 * K);
  expect_same(kept, m, "end");

  // At the front: all of it.
  m.grow(m.at(0));
  EXPECT_GE(kept.work(m.entries(), m.sum(), limit), n);
  // Counted no further than told.
  EXPECT_EQ(kept.work(m.entries(), m.sum(), K), K + 1);
  expect_same(kept, m, "front");

  // A new client: all of it, as is an edit of a client the document has
  // not seen.
  EXPECT_EQ(StateFingerprint::work_after_change(m.entries(), 0), n);
  EXPECT_LE(StateFingerprint::work_after_change(m.entries(), m.at(n - 1)), 2 * K);
  EXPECT_GE(StateFingerprint::work_after_change(m.entries(), m.at(0)), n);
  m.set(std::uint64_t{1} << 40, 1);
  EXPECT_GE(kept.work(m.entries(), m.sum(), limit), n);
  expect_same(kept, m, "new client");
}

}  // namespace
}  // namespace qm::session
