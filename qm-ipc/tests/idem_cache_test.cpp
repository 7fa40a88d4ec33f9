// The idempotency cache on its own: which keys match, when entries expire,
// what a store replaces, that replies come back unchanged, that lookups
// purge every expired entry, and how the runs of one key take turns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qm/ipc/ops/idem_cache.hpp"
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"

namespace qm::ipc {
namespace {

using namespace std::chrono_literals;

const runtime::TimePoint T0 = runtime::Clock::now();
constexpr runtime::Nanos TTL = 600s;

json::Value ok_result(int n) {
  json::Value v = json::Value::object();
  v.set("applied", json::Value(n));
  return v;
}

TEST(IdemCache, AnEntryLivesTheTtlFromItsStore) {
  struct Case {
    const char* what;
    runtime::Nanos at;  // lookup instant minus the store instant
    bool found;
  } cases[] = {
      {"at once", 0s, true},
      {"one nanosecond before the ttl", TTL - 1ns, true},
      {"at the ttl", TTL, false},
      {"well after", TTL + 1h, false},
      {"a clock that reads earlier than the store counts as age 0", -5s, true},
  };
  for (const Case& c : cases) {
    IdemCache cache;
    const IdemKey key{"!r:x", "markdown", "k"};
    cache.store(key, ok_result(1), T0);
    EXPECT_EQ(cache.lookup(key, T0 + c.at, TTL).has_value(), c.found) << c.what;
  }
}

TEST(IdemCache, KeysMatchOnRoomKindAndTextTogether) {
  IdemCache cache;
  cache.store({"!r:x", "markdown", "k"}, ok_result(1), T0);
  cache.store({"!r:x", "markdown", ""}, ok_result(2), T0);
  struct Case {
    IdemKey key;
    int expected;  // 0: absent
  } cases[] = {
      {{"!r:x", "markdown", "k"}, 1},
      {{"!r:x", "markdown", ""}, 2},  // the empty text is a key like any other
      {{"!r:y", "markdown", "k"}, 0},
      {{"!r:x", "html", "k"}, 0},
      {{"!r:x", "markdown", "K"}, 0},
      {{"!r:xmarkdown", "", "k"}, 0},
  };
  for (const Case& c : cases) {
    auto got = cache.lookup(c.key, T0, TTL);
    if (c.expected == 0) {
      EXPECT_FALSE(got.has_value()) << c.key.room << "/" << c.key.kind << "/" << c.key.idem;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(**got, ok_result(c.expected));
    }
  }
}

TEST(IdemCache, AStoreReplacesReplyAndInstant) {
  IdemCache cache;
  const IdemKey key{"!r:x", "sheet", "k"};
  cache.store(key, ok_result(1), T0);
  cache.store(key, ok_result(2), T0 + 500s);
  auto got = cache.lookup(key, T0 + 700s, TTL);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, ok_result(2));
  EXPECT_FALSE(cache.lookup(key, T0 + 1100s, TTL).has_value());
}

TEST(IdemCache, StoredFailuresComeBackUnchanged) {
  IdemCache cache;
  protocol::ErrorBody body = protocol::make_error(protocol::ErrorCode::invalid_op, "op 1: no such text");
  body.applied = 1;
  cache.store({"!r:x", "markdown", "k"}, body, T0);
  auto got = cache.lookup({"!r:x", "markdown", "k"}, T0 + 1s, TTL);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), body);
}

// Successes are kept as their compact text: what comes back must be the
// same value, numbers in their own spelling, keys, strings and nesting
// included.
TEST(IdemCache, StoredSuccessesComeBackUnchanged) {
  const char* replies[] = {
      R"({"ack":"sent","applied":2,"results":[null,3],"sv":"0c4d5e6f7a8b9c0d"})",
      R"({"a":[1.0,-0,1e2,1E+2,0.000001,123456789012345678901234567890],"b":{"":{"x":[[[]]]}}})",
      R"({"text":"tab\t quote\" slash\\ \u0001 é 😀 \u2028","t":true,"f":false,"n":null})",
      R"([])",
      R"("just text")",
  };
  for (const char* text : replies) {
    IdemCache cache;
    json::Value value = json::parse(text).value();
    cache.store({"!r:x", "markdown", "k"}, value, T0);
    auto got = cache.lookup({"!r:x", "markdown", "k"}, T0 + 1s, TTL);
    ASSERT_TRUE(got.has_value()) << text;
    ASSERT_TRUE(got->has_value()) << text;
    EXPECT_EQ(got->value(), value) << text;
    EXPECT_EQ(json::write(got->value()), json::write(value)) << text;
  }
}

TEST(IdemCache, ALookupPurgesEveryExpiredEntry) {
  IdemCache cache;
  cache.store({"a", "markdown", "1"}, ok_result(1), T0);
  cache.store({"b", "markdown", "2"}, ok_result(2), T0 + 100s);
  cache.store({"c", "markdown", "3"}, ok_result(3), T0 + 200s);
  EXPECT_FALSE(cache.lookup({"z", "markdown", "9"}, T0 + 750s, TTL).has_value());
  EXPECT_EQ(cache.size(), 1u);  // only the entry stored at +200s is younger than 600s
  EXPECT_TRUE(cache.lookup({"c", "markdown", "3"}, T0 + 750s, TTL).has_value());
}

TEST(IdemCache, AReplacedEntryExpiresFromItsNewInstantOnly) {
  IdemCache cache;
  cache.store({"a", "markdown", "1"}, ok_result(1), T0);
  cache.store({"b", "markdown", "2"}, ok_result(2), T0 + 100s);
  cache.store({"a", "markdown", "1"}, ok_result(3), T0 + 200s);
  EXPECT_FALSE(cache.lookup({"b", "markdown", "2"}, T0 + 700s, TTL).has_value());
  EXPECT_EQ(cache.size(), 1u);
  auto got = cache.lookup({"a", "markdown", "1"}, T0 + 799s, TTL);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, ok_result(3));
  EXPECT_FALSE(cache.lookup({"a", "markdown", "1"}, T0 + 800s, TTL).has_value());
  EXPECT_EQ(cache.size(), 0u);
}

// A busy daemon holds tens of thousands of live entries; a lookup must not
// visit them all. The bound that holds on any machine is the counted one:
// the entries the lookups look at, two per lookup when nothing expires
// (when every lookup walked the cache, 2,000 lookups among 40,000 live
// entries looked at 80 million and took about 10 s).
TEST(IdemCache, LookupsStayCheapWithManyLiveEntries) {
  IdemCache cache;
  constexpr int ENTRIES = 40'000;
  for (int i = 0; i < ENTRIES; ++i) {
    cache.store({"!room:x", "markdown", "key-" + std::to_string(i)}, ok_result(i), T0 + std::chrono::milliseconds(i));
  }
  int hits = 0;
  for (int i = 0; i < 2'000; ++i) {
    // Half of them hit, half miss; nothing is old enough to go.
    const std::string text = "key-" + std::to_string(i % 2 == 0 ? i : ENTRIES + i);
    if (cache.lookup({"!room:x", "markdown", text}, T0 + 300s, TTL)) ++hits;
  }
  EXPECT_EQ(hits, 1'000);
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(ENTRIES));
  EXPECT_EQ(cache.lookup_work(), 2u * 2'000);
  // Expiry still takes exactly the old ones: the first 1,000 were stored
  // up to 999 ms after T0.
  EXPECT_FALSE(cache.lookup({"!room:x", "markdown", "key-0"}, T0 + TTL + 999ms, TTL).has_value());
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(ENTRIES - 1000));
  // That lookup looked at the 1,000 it purged, the one that stopped the
  // purge and its probe.
  EXPECT_EQ(cache.lookup_work(), 2u * 2'000 + 1'000 + 2);
}

// Turns of one key, stepped by hand: who holds the turn after each step.
// Requests take turns in the order they asked; one that leaves the line
// before its turn is skipped; another key never waits.
TEST(IdemCacheTurns, TheRunsOfAKeyFollowOneAnotherInOrder) {
  const IdemKey k{"!room:x", "markdown", "k"};
  struct Step {
    const char* what;
    int take = -1;   // turn number to take (of key k)
    int drop = -1;   // turn number to drop
    std::vector<bool> ready;  // readiness of turns 0, 1, 2 (those alive)
    std::size_t taken;        // turns of k held or waited for
  };
  const Step steps[] = {
      {"the first run has its turn at once", 0, -1, {true}, 1},
      {"a second waits", 1, -1, {true, false}, 2},
      {"a third waits behind it", 2, -1, {true, false, false}, 3},
      {"the second leaves before its turn", -1, 1, {true, false, false}, 2},
      {"the first ends: the third's turn", -1, 0, {false, false, true}, 1},
      {"the third ends: nobody holds the key", -1, 2, {false, false, false}, 0},
  };
  IdemCache cache;
  std::vector<std::optional<IdemCache::Turn>> turns(3);
  for (const Step& step : steps) {
    if (step.take >= 0) turns[step.take].emplace(cache.take_turn(k));
    if (step.drop >= 0) turns[step.drop].reset();
    for (std::size_t i = 0; i < step.ready.size(); ++i) {
      if (turns[i]) {
        EXPECT_EQ(turns[i]->ready(), step.ready[i]) << step.what << ", turn " << i;
      }
    }
    EXPECT_EQ(cache.turns_taken(k), step.taken) << step.what;
    // Another key, and the same text on another surface, never wait.
    EXPECT_TRUE(cache.take_turn({"!room:x", "markdown", "other"}).ready()) << step.what;
    EXPECT_TRUE(cache.take_turn({"!room:y", "markdown", "k"}).ready()) << step.what;
  }
}

// A waiting request's task wakes when the turn is handed to it, and a turn
// that moves keeps its place.
TEST(IdemCacheTurns, AWaiterWakesWhenTheTurnComes) {
  const IdemKey k{"!room:x", "markdown", "k"};
  IdemCache cache;
  std::optional<IdemCache::Turn> first(cache.take_turn(k));
  IdemCache::Turn second = cache.take_turn(k);
  IdemCache::Turn moved(std::move(second));
  boost::asio::io_context io;
  bool woke = false;
  boost::asio::co_spawn(
      io,
      [&]() -> runtime::Awaitable<void> {
        co_await moved.wait();
        woke = true;
      },
      boost::asio::detached);
  io.poll();
  EXPECT_FALSE(woke);
  first.reset();
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(woke);
  EXPECT_EQ(cache.turns_taken(k), 1u);
}

}  // namespace
}  // namespace qm::ipc
