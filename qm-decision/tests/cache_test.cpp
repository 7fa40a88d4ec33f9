// The decision cache: expiry, unverified marks, summon grants and the caps,
// driven by a hand-stepped clock.
#include "qm/decision/cache.hpp"

#include "qm/decision/client.hpp"
#include "qm/json/fill.hpp"
#include "qm/json/read.hpp"
#include "test_json.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace qm;
using namespace qm::decision;
using protocol::ErrorCode;

namespace {

using qm::decision::testing::parse;

constexpr double t0 = 1704067200;  // 2024-01-01T00:00:00Z

json::Value decision_with_grants(std::string_view expires_at_member = "") {
  std::string text = R"({"task_ref":"abc","collaborators":{"summon":[{"mxid":"@a:x","kind":"board"},{"mxid":"@b:x","kind":"db"}],"review":[]}})";
  if (!expires_at_member.empty()) {
    text.pop_back();
    text += ",";
    text += expires_at_member;
    text += "}";
  }
  return parse(text);
}

struct Outcome {
  std::optional<ErrorCode> code;  // none: a grant was found
  std::string message;
};

Outcome lookup(const DecisionCache& cache, std::string_view ref, std::int64_t index, double now) {
  auto r = cache.find_summon_grant(ref, index, now);
  if (r) return {std::nullopt, ""};
  EXPECT_FALSE(r.error().retryable);
  return {r.error().code, r.error().message};
}

}  // namespace

TEST(DecisionCache, ServiceDecisionExpiry) {
  struct Case {
    const char* name;
    std::string expires_at_member;
    double current_until;  // seconds after t0 at which the entry turns stale
  } cases[] = {
      {"no expires_at", "", 600},
      {"one hour ahead", R"("expires_at":"2024-01-01T01:00:00Z")", 3600},
      {"unreadable", R"("expires_at":"in an hour")", 600},
      {"not a string", R"("expires_at":1704070800)", 600},
      {"fractional", R"("expires_at":"2024-01-01T00:00:30.25Z")", 30.25},
      {"in the past", R"("expires_at":"2023-12-31T23:00:00Z")", -3600},
  };
  for (const auto& c : cases) {
    DecisionCache cache;
    cache.cache_decision("abc", "!room:x", decision_with_grants(c.expires_at_member), t0);
    if (c.current_until > 0) {
      EXPECT_FALSE(lookup(cache, "abc", 0, t0 + c.current_until - 0.001).code) << c.name;
    }
    // Stale exactly at its expiry.
    EXPECT_EQ(lookup(cache, "abc", 0, t0 + c.current_until).code, ErrorCode::decision_expired) << c.name;
    // The next write drops it.
    cache.cache_fallback_decision("other", "!room:x", json::Value::object(), t0 + c.current_until);
    EXPECT_EQ(cache.usage().decisions, 1u) << c.name;
  }
}

TEST(DecisionCache, GrantsAndTheirRefusals) {
  DecisionCache cache;
  cache.cache_decision("abc", "!room:x", decision_with_grants(), t0);
  cache.cache_fallback_decision("fb", "!room:y", parse(R"({"collaborators":{"summon":[],"review":[],"handoff":null}})"), t0);

  auto second = cache.find_summon_grant("abc", 1, t0 + 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->grant, parse(R"({"mxid":"@b:x","kind":"db"})"));
  EXPECT_EQ(second->room, "!room:x");

  struct Case {
    std::string ref;
    std::int64_t index;
    std::optional<ErrorCode> code;
    std::string message;
  } cases[] = {
      {"abc", 0, std::nullopt, ""},
      {"abc", 2, ErrorCode::not_permitted, "the bundle for 'abc' grants 2 summon(s)"},
      {"abc", -1, ErrorCode::not_permitted, "the bundle for 'abc' grants 2 summon(s)"},
      {"abc", INT64_MIN, ErrorCode::not_permitted, "the bundle for 'abc' grants 2 summon(s)"},
      {"abc", INT64_MAX, ErrorCode::not_permitted, "the bundle for 'abc' grants 2 summon(s)"},
      {"fb", 0, ErrorCode::not_permitted, "the bundle for 'fb' grants 0 summon(s)"},
      {"never", 0, ErrorCode::decision_expired, "no live bundle for 'never'; decide again"},
      {"it's", 0, ErrorCode::decision_expired, "no live bundle for \"it's\"; decide again"},
      {"ABC", 0, ErrorCode::decision_expired, "no live bundle for 'ABC'; decide again"},
  };
  for (const auto& c : cases) {
    const Outcome o = lookup(cache, c.ref, c.index, t0 + 1);
    EXPECT_EQ(o.code, c.code) << c.ref << " " << c.index;
    EXPECT_EQ(o.message, c.message) << c.ref << " " << c.index;
  }
}

TEST(DecisionCache, DecisionsWithoutAGrantList) {
  // Whatever the shape, a decision without a "collaborators" "summon" array grants nothing.
  const char* decisions[] = {
      "null", "[]", "{}", "\"x\"", R"({"collaborators":[]})", R"({"collaborators":{}})",
      R"({"collaborators":{"summon":{"0":{}}}})", R"({"collaborators":{"summon":"ab"}})",
  };
  for (const char* d : decisions) {
    DecisionCache cache;
    cache.cache_decision("abc", "!r", parse(d), t0);
    EXPECT_EQ(lookup(cache, "abc", 0, t0).message, "the bundle for 'abc' grants 0 summon(s)") << d;
  }
  // An entry of any type is handed over as it is.
  DecisionCache cache;
  cache.cache_decision("abc", "!r", parse(R"({"collaborators":{"summon":[7]}})"), t0);
  auto r = cache.find_summon_grant("abc", 0, t0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->grant, json::Value(7));
}

TEST(DecisionCache, UnverifiedMarks) {
  DecisionCache cache;
  cache.cache_decision("abc", "!r", decision_with_grants(), t0);
  cache.mark_unverified("abc", t0 + 10);
  EXPECT_EQ(cache.usage().decisions, 0u);
  const Outcome refused = lookup(cache, "abc", 0, t0 + 10);
  EXPECT_EQ(refused.code, ErrorCode::decision_unverified);
  EXPECT_EQ(refused.message, "the bundle for 'abc' failed verification; decide again");
  EXPECT_EQ(lookup(cache, "abc", 0, t0 + 609.999).code, ErrorCode::decision_unverified);
  // The mark runs out after 600 s (stale exactly at its end), then nothing is left.
  EXPECT_EQ(lookup(cache, "abc", 0, t0 + 610).code, ErrorCode::decision_expired);

  // A fallback decision on a marked task leaves the mark: summons stay refused as unverified.
  cache.mark_unverified("abc", t0 + 700);
  cache.cache_fallback_decision("abc", "!r", decision_with_grants(), t0 + 701);
  EXPECT_EQ(lookup(cache, "abc", 0, t0 + 702).code, ErrorCode::decision_unverified);
  // After the mark ends, the fallback entry (still current until 701 + 600) answers.
  EXPECT_FALSE(lookup(cache, "abc", 0, t0 + 1300).code);

  // A service decision within the 600 s clears the mark at once.
  cache.mark_unverified("abc", t0 + 2000);
  cache.cache_decision("abc", "!r", decision_with_grants(), t0 + 2001);
  EXPECT_FALSE(lookup(cache, "abc", 1, t0 + 2001).code);
  EXPECT_EQ(cache.usage().marks, 0u);

  // A later mark restarts the time.
  cache.mark_unverified("x", t0 + 3000);
  cache.mark_unverified("x", t0 + 3500);
  EXPECT_EQ(lookup(cache, "x", 0, t0 + 4000).code, ErrorCode::decision_unverified);
}

TEST(DecisionCache, ExpiredEntriesLeaveAtTheNextWrite) {
  DecisionCache cache;
  cache.cache_decision("a", "!r", json::Value::object(), t0);
  cache.mark_unverified("b", t0);
  cache.cache_decision("c", "!r", parse(R"({"expires_at":"2024-01-01T02:00:00Z"})"), t0);
  // Lookups leave expired entries where they are.
  EXPECT_EQ(lookup(cache, "a", 0, t0 + 600).code, ErrorCode::decision_expired);
  EXPECT_EQ(lookup(cache, "b", 0, t0 + 600).code, ErrorCode::decision_expired);
  EXPECT_EQ(cache.usage().decisions, 2u);
  EXPECT_EQ(cache.usage().marks, 1u);
  // Any write at or after the expiry drops both kinds; current entries stay.
  cache.cache_fallback_decision("d", "!r", json::Value::object(), t0 + 600);
  EXPECT_EQ(cache.usage().decisions, 2u);  // c and d
  EXPECT_EQ(cache.usage().marks, 0u);
  EXPECT_EQ(lookup(cache, "c", 0, t0 + 600).code, ErrorCode::not_permitted);
  cache.mark_unverified("e", t0 + 7200);
  EXPECT_EQ(cache.usage().decisions, 0u);
  EXPECT_EQ(cache.usage().marks, 1u);
}

// A decision with one grant that runs out `seconds` (under an hour) after t0.
std::string expiring_in(int seconds) {
  auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  return fill(R"({{"expires_at":"2024-01-01T00:{}:{}Z","collaborators":{{"summon":[1],"review":[]}}}})",
              two(seconds / 60), two(seconds % 60));
}

TEST(DecisionCache, EvictsWhatExpiresFirstBeyondTheCaps) {
  // Each step writes one decision; the refs left afterwards are those a
  // summon still finds (the others are refused as having run out).
  struct Write {
    const char* ref;
    int expires_in;  // seconds after t0; 0: a fallback decision (600 s)
  };
  struct Case {
    const char* name;
    std::size_t max_entries;
    std::vector<Write> writes;
    std::vector<std::string> kept;
  } cases[] = {
      {"within the cap", 3, {{"a", 100}, {"b", 200}, {"c", 300}}, {"a", "b", "c"}},
      {"the first to expire goes", 2, {{"a", 300}, {"b", 100}, {"c", 200}}, {"a", "c"}},
      {"the new entry may be the one", 2, {{"a", 300}, {"b", 200}, {"c", 100}}, {"a", "b"}},
      {"equal expiries: the earliest written", 2, {{"a", 0}, {"b", 0}, {"c", 0}}, {"b", "c"}},
      {"a replaced entry counts once", 2, {{"a", 100}, {"a", 400}, {"b", 200}}, {"a", "b"}},
      {"a rewrite moves it in the order", 2, {{"a", 100}, {"b", 200}, {"a", 300}, {"c", 250}}, {"a", "c"}},
  };
  for (const Case& c : cases) {
    DecisionCache cache(DecisionCacheLimits{c.max_entries, SIZE_MAX});
    for (const Write& w : c.writes) {
      if (w.expires_in == 0) {
        cache.cache_fallback_decision(w.ref, "!r", parse(expiring_in(1)), t0);
      } else {
        cache.cache_decision(w.ref, "!r", parse(expiring_in(w.expires_in)), t0);
      }
    }
    std::vector<std::string> kept;
    for (const char* ref : {"a", "b", "c"}) {
      const Outcome o = lookup(cache, ref, 0, t0 + 1);
      if (!o.code || *o.code == ErrorCode::not_permitted) {
        kept.emplace_back(ref);
      } else {
        EXPECT_EQ(o.message, fill("no live bundle for '{}'; decide again", ref)) << c.name;
      }
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(cache.usage().decisions, c.kept.size()) << c.name;
  }
}

TEST(DecisionCache, TheByteCapCountsWhatTheDecisionsHold) {
  const json::Value big = json::Value(std::string(100'000, 'x'));
  const std::size_t one = decision_footprint(big);
  EXPECT_GT(one, 100'000u);
  EXPECT_LT(one, 101'000u);

  DecisionCache cache(DecisionCacheLimits{100, 350'000});
  for (const char* ref : {"a", "b", "c", "d"}) cache.cache_fallback_decision(ref, "!r", big, t0);
  EXPECT_EQ(cache.usage().decisions, 3u);
  EXPECT_LE(cache.usage().bytes, 350'000u);
  EXPECT_EQ(lookup(cache, "a", 0, t0).code, ErrorCode::decision_expired);
  EXPECT_EQ(lookup(cache, "d", 0, t0).code, ErrorCode::not_permitted);
  // Replacing an entry by a small one gives its bytes back.
  cache.cache_fallback_decision("d", "!r", json::Value::object(), t0);
  EXPECT_LT(cache.usage().bytes, 250'000u);
  // A decision larger than the whole cap is not kept at all, and takes the
  // others with it.
  cache.cache_decision("huge", "!r", json::Value(std::string(400'000, 'y')), t0);
  EXPECT_EQ(cache.usage().decisions, 0u);
  EXPECT_EQ(cache.usage().bytes, 0u);
  EXPECT_EQ(lookup(cache, "huge", 0, t0).code, ErrorCode::decision_expired);

  // Nodes count too: a list of small numbers weighs far more than its text.
  json::Value numbers = json::Value::array();
  for (int i = 0; i < 1000; ++i) numbers.push_back(json::Value(i % 10));
  EXPECT_GE(decision_footprint(numbers), 1000 * sizeof(json::Value));
}

TEST(DecisionCache, StaysWithinItsCapsUnderManyTasks) {
  // Twice the cap of decisions and twice the cap of marks, alternating.
  DecisionCache cache;
  const json::Value decision = decision_with_grants();
  const int writes = 4 * static_cast<int>(DECISION_CACHE_MAX_ENTRIES);
  for (int i = 0; i < writes; ++i) {
    const std::string ref = "task-" + std::to_string(i);
    if (i % 2 == 0) {
      cache.mark_unverified(ref, t0 + i * 0.001);
    } else {
      cache.cache_decision(ref, "!r", decision, t0 + i * 0.001);
    }
  }
  const DecisionCache::Usage usage = cache.usage();
  EXPECT_EQ(usage.decisions, DECISION_CACHE_MAX_ENTRIES);
  EXPECT_EQ(usage.marks, DECISION_CACHE_MAX_ENTRIES);
  EXPECT_LE(usage.bytes, DECISION_CACHE_MAX_BYTES);
  // The latest ones are there; the first ones were evicted.
  const double later = t0 + writes * 0.001;
  EXPECT_FALSE(lookup(cache, "task-" + std::to_string(writes - 1), 1, later).code);
  EXPECT_EQ(lookup(cache, "task-" + std::to_string(writes - 2), 0, later).code, ErrorCode::decision_unverified);
  EXPECT_EQ(lookup(cache, "task-1", 0, later).code, ErrorCode::decision_expired);
  EXPECT_EQ(lookup(cache, "task-0", 0, later).code, ErrorCode::decision_expired);
}

TEST(DecisionCache, LookupThroughTheClient) {
  DecisionClientConfig config;
  DecisionClient client(std::move(config), nullptr, nullptr);
  client.cache().cache_decision("abc", "!room:x", decision_with_grants(), t0);
  // Writers and readers on several threads.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&client, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string ref = "t" + std::to_string(t) + "-" + std::to_string(i);
        client.cache().cache_fallback_decision(ref, "!r", json::Value::object(), t0 + i);
        EXPECT_EQ(lookup_summon_grant(client, ref, 0, t0 + i).error().code, ErrorCode::not_permitted);
        EXPECT_TRUE(lookup_summon_grant(client, "abc", 1, t0 + i));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto grant = lookup_summon_grant(client, "abc", 0, t0);
  ASSERT_TRUE(grant);
  EXPECT_EQ(*grant->grant.find_string("mxid"), "@a:x");
  EXPECT_EQ(grant->room, "!room:x");
}

TEST(DecisionCache, TaskRefHashIsStableWithinTheProcess) {
  TaskRefHash h;
  EXPECT_EQ(h("abc"), h(std::string("abc")));
  EXPECT_NE(h("abc"), h("abd"));
  EXPECT_NE(h(""), h(std::string(1, '\0')));
  // Every tail length of the block walk.
  std::string text;
  for (int i = 0; i < 20; ++i) {
    text.push_back(static_cast<char>('a' + i));
    EXPECT_NE(h(text), h(text + "x")) << i;
  }
}
