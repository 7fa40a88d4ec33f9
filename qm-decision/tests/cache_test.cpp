// The decision cache: expiry, unverified marks and summon grants, driven by
// a hand-stepped clock.
#include "qm/decision/cache.hpp"

#include "qm/decision/client.hpp"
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
  auto r = find_summon_grant(cache, ref, index, now);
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
    cache_decision(cache, "abc", "!room:x", decision_with_grants(c.expires_at_member), t0);
    if (c.current_until > 0) {
      EXPECT_FALSE(lookup(cache, "abc", 0, t0 + c.current_until - 0.001).code) << c.name;
    }
    // Stale exactly at its expiry.
    EXPECT_EQ(lookup(cache, "abc", 0, t0 + c.current_until).code, ErrorCode::decision_expired) << c.name;
    // The next write's purge removes it.
    cache_fallback_decision(cache, "other", "!room:x", json::Value::object(), t0 + c.current_until);
    EXPECT_EQ(cache.live.count("abc"), 0u) << c.name;
  }
}

TEST(DecisionCache, GrantsAndTheirRefusals) {
  DecisionCache cache;
  cache_decision(cache, "abc", "!room:x", decision_with_grants(), t0);
  cache_fallback_decision(cache, "fb", "!room:y", parse(R"({"collaborators":{"summon":[],"review":[],"handoff":null}})"), t0);

  auto second = find_summon_grant(cache, "abc", 1, t0 + 1);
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
    cache_decision(cache, "abc", "!r", parse(d), t0);
    EXPECT_EQ(lookup(cache, "abc", 0, t0).message, "the bundle for 'abc' grants 0 summon(s)") << d;
  }
  // An entry of any type is handed over as it is.
  DecisionCache cache;
  cache_decision(cache, "abc", "!r", parse(R"({"collaborators":{"summon":[7]}})"), t0);
  auto r = find_summon_grant(cache, "abc", 0, t0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->grant, json::Value(7));
}

TEST(DecisionCache, UnverifiedMarks) {
  DecisionCache cache;
  cache_decision(cache, "abc", "!r", decision_with_grants(), t0);
  mark_unverified(cache, "abc", t0 + 10);
  EXPECT_EQ(cache.live.count("abc"), 0u);
  const Outcome refused = lookup(cache, "abc", 0, t0 + 10);
  EXPECT_EQ(refused.code, ErrorCode::decision_unverified);
  EXPECT_EQ(refused.message, "the bundle for 'abc' failed verification; decide again");
  EXPECT_EQ(lookup(cache, "abc", 0, t0 + 609.999).code, ErrorCode::decision_unverified);
  // The mark runs out after 600 s (stale exactly at its end), then nothing is left.
  EXPECT_EQ(lookup(cache, "abc", 0, t0 + 610).code, ErrorCode::decision_expired);

  // A fallback decision on a marked task leaves the mark: summons stay refused as unverified.
  mark_unverified(cache, "abc", t0 + 700);
  cache_fallback_decision(cache, "abc", "!r", decision_with_grants(), t0 + 701);
  EXPECT_EQ(lookup(cache, "abc", 0, t0 + 702).code, ErrorCode::decision_unverified);
  // After the mark ends, the fallback entry (still current until 701 + 600) answers.
  EXPECT_FALSE(lookup(cache, "abc", 0, t0 + 1300).code);

  // A service decision within the 600 s clears the mark at once.
  mark_unverified(cache, "abc", t0 + 2000);
  cache_decision(cache, "abc", "!r", decision_with_grants(), t0 + 2001);
  EXPECT_FALSE(lookup(cache, "abc", 1, t0 + 2001).code);
  EXPECT_EQ(cache.unverified.count("abc"), 0u);

  // A later mark restarts the time.
  mark_unverified(cache, "x", t0 + 3000);
  mark_unverified(cache, "x", t0 + 3500);
  EXPECT_EQ(lookup(cache, "x", 0, t0 + 4000).code, ErrorCode::decision_unverified);
}

TEST(DecisionCache, PurgesOnWritesOnly) {
  DecisionCache cache;
  cache_decision(cache, "a", "!r", json::Value::object(), t0);
  mark_unverified(cache, "b", t0);
  cache_decision(cache, "c", "!r", parse(R"({"expires_at":"2024-01-01T02:00:00Z"})"), t0);
  // Lookups leave expired entries where they are.
  EXPECT_EQ(lookup(cache, "a", 0, t0 + 600).code, ErrorCode::decision_expired);
  EXPECT_EQ(lookup(cache, "b", 0, t0 + 600).code, ErrorCode::decision_expired);
  EXPECT_EQ(cache.live.size(), 2u);
  EXPECT_EQ(cache.unverified.size(), 1u);
  // Any write at or after the expiry drops both kinds; current entries stay.
  purge_expired(cache, t0 + 600);
  EXPECT_EQ(cache.live.count("a"), 0u);
  EXPECT_EQ(cache.unverified.count("b"), 0u);
  EXPECT_EQ(cache.live.count("c"), 1u);
  mark_unverified(cache, "d", t0 + 7200);
  EXPECT_TRUE(cache.live.empty());
  EXPECT_EQ(cache.unverified.size(), 1u);
}

TEST(DecisionCache, LookupThroughTheClientUnderItsLock) {
  DecisionClientConfig config;
  DecisionClient client(std::move(config), nullptr, nullptr);
  {
    const auto lock = lock_decision_cache(client);
    cache_decision(client.cache(), "abc", "!room:x", decision_with_grants(), t0);
  }
  // Writers and readers on several threads, each one operation under the lock.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&client, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string ref = "t" + std::to_string(t) + "-" + std::to_string(i);
        {
          const auto lock = lock_decision_cache(client);
          cache_fallback_decision(client.cache(), ref, "!r", json::Value::object(), t0 + i);
        }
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
