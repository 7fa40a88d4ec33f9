// The decide operation with an in-memory session manager (its connects go
// live at once) and a scripted endpoint: refused tasks start nothing, the
// request counter, the reasons found before any exchange, warm-ups once per
// kind and the continue target, what each outcome leaves in the cache, the
// log lines, and the timing.
#include "qm/decision/fetch.hpp"

#include "qm/decision/bundle.hpp"
#include "qm/decision/cache.hpp"
#include "qm/decision/client.hpp"
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/session/manager.hpp"
#include "qm/transport/tls.hpp"

#include "scripted_server.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include "test_json.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace qm::decision {
namespace {

using namespace std::chrono_literals;
using testing::js;

// The fixture runs the real fetch_decision against a fake connector and collects the client's log
// lines. Its decide() blocks until the operation has answered, so the tests read as plain
// sequential code.
class FetchTest : public ::testing::Test {
 protected:
  // A null url means that no service is configured, which differs from an empty one. With no
  // pinned keys, an unsigned decision from the endpoint is accepted.
  std::shared_ptr<DecisionClient> client(std::optional<std::string> url, std::string token = "tok",
                                         PinnedKeySet keys = {}) {
    DecisionClientConfig config;
    config.token = platform::SecretString(token);
    config.decide_url = std::move(url);
    config.pinned_keys = std::move(keys);
    return std::make_shared<DecisionClient>(
        std::move(config),
        [this](std::string_view line) {
          // Lines may arrive on the runtime's threads while the test reads the log, hence the
          // lock. The view is copied into a string before the callback returns.
          std::lock_guard lock(log_mu_);
          log_.emplace_back(line);
        },
        transport::make_tls_client_context());
  }

  protocol::Result<json::Value> decide(std::shared_ptr<DecisionClient> c, json::Value task,
                                       std::string_view speculate = "[]", std::size_t warm_cap = 16,
                                       std::function<std::chrono::steady_clock::time_point()> clock = nullptr) {
    DecideInputs in;
    // The room has to be copied before the task is moved into the inputs below, because
    // find_string hands back a pointer into the task. A missing or empty room leaves in.room
    // unset.
    if (const std::string* room = task.find_string("room"); room && !room->empty()) in.room = *room;
    // Capturing the shared pointer by value lets a warm-up keep the session manager alive without
    // referring to the fixture.
    in.warm = [sessions = sessions_](std::string room, std::string kind) {
      return session::prewarm_surface(std::move(room), std::move(kind), sessions);
    };
    in.daemon_digest = js(R"({"dbs":[],"live":[],"surfaces":[]})");
    in.client = std::move(c);
    in.task = std::move(task);
    in.facts = json::Value::object();
    in.speculate = js(speculate);
    in.warm_cap = warm_cap;
    in.clock = std::move(clock);
    return rt_.block_on(fetch_decision(std::move(in)));
  }

  std::vector<std::string> log() {
    // A copy is returned under the lock, so a test compares a list that can't change under it.
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Declaration order matters: sessions_ is built from the runtime's executor and the connector,
  // so both must come first. Destruction runs in reverse, and the runtime goes last of all.
  runtime::Runtime rt_{2};
  std::shared_ptr<session::testing::FakeConnector> connector_ =
      std::make_shared<session::testing::FakeConnector>(true);
  std::shared_ptr<session::SessionManager> sessions_ =
      session::SessionManager::create(rt_.executor(), connector_, [](std::string_view) {});
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Read once at program start and passed to the grant lookups as the current time.
const double NOW = system_time_seconds(std::chrono::system_clock::now());

TEST_F(FetchTest, RefusedTasksStartNothing) {
  auto c = client("http://127.0.0.1:1");
  struct Case {
    const char* task;
    const char* message;
  } cases[] = {
      {"null", "`task` is missing or not a dict"},
      {R"("text")", "`task` is missing or not a dict"},
      {R"({"id":"x"})", "`room` is missing or not a str"},
      {R"({"room":5})", "`room` is missing or not a str"},
      {R"({"room":"r","mentions":1})", "`mentions` is not iterable"},
  };
  // A speculated kind is passed even though the task will be refused. Only the last row has a
  // usable room, so it is the one that can begin a warm-up, which is where the limit of one
  // connect below comes from.
  for (const Case& k : cases) {
    auto result = decide(c, js(k.task), R"(["html"])");
    ASSERT_FALSE(result) << k.task;
    EXPECT_EQ(result.error().message, k.message);
    EXPECT_EQ(result.error().code, protocol::ErrorCode::invalid_op);
  }
  EXPECT_EQ(c->rpc_count(), 0u);
  // The refused request aborted its warm-up: nothing may have connected
  // after the answer (a connect begun before it is allowed).
  EXPECT_LE(connector_->connects(), 1u);
  // A refusal goes back to the caller as an error; it makes no fallback decision and so writes no
  // fallback line.
  EXPECT_TRUE(log().empty());
}

// The request counter depends on an address being configured, not on anything being sent: it stays
// 0 without one, and is 1 for a bad token or an empty address even though no exchange takes place.
TEST_F(FetchTest, ReasonsFoundBeforeAnyExchange) {
  struct Case {
    std::optional<std::string> url;
    std::string token;
    const char* reason;
    std::uint64_t rpcs;
  } cases[] = {
      {std::nullopt, "tok", "no decide url", 0},
      {"http://127.0.0.1:1", "to\nk", "the token is not a header value", 1},
      {"http://127.0.0.1:1", "to\x7fk", "the token is not a header value", 1},
      {"", "tok", "ValueError", 1},  // an empty address still counts as configured
  };
  for (const Case& k : cases) {
    auto c = client(k.url, k.token);
    auto result = decide(c, js(R"({"id":"t1","room":"!r:x"})"));
    ASSERT_TRUE(result) << k.reason;
    EXPECT_EQ(*result->find_string("source"), "fallback");
    // The fallback text guards against a null pointer when the reason is missing, so the row fails
    // with a readable value and not a crash.
    EXPECT_EQ(result->find_string("reason") ? *result->find_string("reason") : "(null)", k.reason);
    EXPECT_TRUE(result->find("timing")->find("server_ms")->is_null());
    EXPECT_EQ(c->rpc_count(), k.rpcs) << k.reason;
    EXPECT_EQ(log().back(), std::string("quillmere decide: fallback for t1 in !r:x (") + k.reason + ")");
    // The fallback decision is cached and grants nothing.
    auto grant = lookup_summon_grant(*c, "t1", 0, NOW);
    // The lookup fails because the cached decision has no summons, and the message counts them. A
    // task with no cached decision could not give that count.
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error().message, "the bundle for 't1' grants 0 summon(s)");
  }
}

TEST_F(FetchTest, TheFallbackLineCutsAndEscapesTheClientsTexts) {
  auto c = client(std::nullopt);
  json::Value task = json::Value::object();
  task.set("id", json::Value("a\nquillmere decide: fallback for forged"));
  task.set("room", json::Value("!r\x1b" + std::string(300, 'x')));
  auto result = decide(c, std::move(task));
  ASSERT_TRUE(result);
  // Cutting comes before escaping: the kept part is 2 characters for "!r", 1 for the escape byte
  // and 197 x, which makes 200, and "..." marks the cut. The escape byte then grows to four
  // printed characters. The newline in the id becomes a visible \n, so the forged text can't begin
  // a log line of its own.
  EXPECT_EQ(log().back(), "quillmere decide: fallback for a\\nquillmere decide: fallback for forged in !r\\x1b" +
                              std::string(197, 'x') + "... (no decide url)");
}

// The decision continues in a db surface that was not among the speculated kinds, so this warm-up
// can start only once the answer is in.
TEST_F(FetchTest, WarmsEachKindOnceAndWaitsForTheContinuedOne) {
  const std::string decision =
      R"({"task_ref":"w","delivery":"surface","surface":{"mode":"continue","kind":"db","target":"x"},)"
      R"("context":[],"collaborators":{"summon":[{"mxid":"@a:x","kind":"html"}],"review":[]},)"
      R"("reply":{"where":"room","shape":"answer"}})";
  testing::ScriptedServer endpoint(
      testing::Script{testing::ok_answer(decision, "Server-Timing: decide;dur=12\r\n")});
  // The address ends in an API root, which must be dropped before the decide path is added; the
  // request line checked below shows the result.
  auto c = client("http://127.0.0.1:" + std::to_string(endpoint.port()) + "/api/v1/loomwell");
  // The clock reads, in turn: the start, the request built, the decision
  // made, the continued surface ready (then it stands still).
  using Steady = std::chrono::steady_clock;
  const std::vector<Steady::duration> readings = {0us, 1250us, 8500us, 13000us};
  std::size_t reads = 0;
  // The index stops at the last reading, so further reads return 13 ms and never run past the
  // vector. Capturing by reference works because decide() blocks until the operation is done.
  auto clock = [&] { return Steady::time_point(1h) + readings[std::min(reads++, readings.size() - 1)]; };
  auto result = decide(c, js(R"({"id":"w","room":"!w:x"})"), R"(["html","html","board"])", 16, clock);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result->find_string("source"), "cloud");
  EXPECT_TRUE(result->find("reason")->is_null());
  const json::Value& timing = *result->find("timing");
  // The written text is compared, not the number, to show that 12 from the header stays a double
  // and is written 12.0.
  EXPECT_EQ(json::write(*timing.find("server_ms")), "12.0");
  // Digest is 1250 - 0 us, or 1.25 ms. The round trip is 8500 - 1250 us, or 7.25 ms, the wall time
  // 8500 us from the start, and the critical time the full 13000 us including the wait for the
  // surface.
  EXPECT_EQ(*timing.find("digest_ms")->as_double(), 1.25);
  EXPECT_EQ(*timing.find("rtt_ms")->as_double(), 7.25);
  EXPECT_EQ(*timing.find("wall_ms")->as_double(), 8.5);
  EXPECT_EQ(*timing.find("critical_ms")->as_double(), 13.0);
  // One warm-up per kind (the speculated ones may have been aborted before
  // they connected); the db surface the decision continues in was waited
  // for, and goes live at once here.
  std::vector<std::string> rooms = connector_->rooms();
  // adjacent_find sees equal neighbours only, so the list is sorted before looking for a kind that
  // was warmed twice.
  std::sort(rooms.begin(), rooms.end());
  EXPECT_EQ(std::adjacent_find(rooms.begin(), rooms.end()), rooms.end());
  // This one must be present, unlike the speculated kinds, because the operation waited for it.
  EXPECT_NE(std::find(rooms.begin(), rooms.end(), "!w:x db"), rooms.end());
  for (const std::string& r : rooms) EXPECT_TRUE(r == "!w:x html" || r == "!w:x board" || r == "!w:x db") << r;
  const std::string request = endpoint.request();
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /api/v1/collab/decide HTTP/1.1");
  EXPECT_EQ(c->rpc_count(), 1u);
  // Cached as the service's decision: its grant is there for a summon.
  auto grant = lookup_summon_grant(*c, "w", 0, NOW);
  ASSERT_TRUE(grant) << grant.error().message;
  EXPECT_EQ(grant->room, "!w:x");
}

TEST_F(FetchTest, WarmsNoMoreKindsThanTheWarmCap) {
  auto c = client(std::nullopt);
  // The 1 is not a string and takes no place under the cap, so a and b fill both. Without an
  // address the decision is the local fallback, whose null surface adds no continued kind.
  auto result = decide(c, js(R"({"id":"k","room":"!k:x"})"), R"(["a",1,"b","a","c","d"])", 2);
  ASSERT_TRUE(result);
  // Aborted warm-ups may not have connected; none past the cap ever starts.
  for (const std::string& r : connector_->rooms()) EXPECT_TRUE(r == "!k:x a" || r == "!k:x b") << r;
}

// The cap counts distinct kinds, not list entries: with cap 2, a,a,a,b still yields a and b. Kinds
// differ by case, so db and Db are two, and a value that isn't a list yields none.
TEST(SpeculatedKinds, DistinctStringsInOrderWithinTheCap) {
  struct Case {
    const char* speculate;
    std::size_t cap;
    std::vector<std::string> kinds;
  } cases[] = {
      {"null", 16, {}},
      {R"("html")", 16, {}},
      {R"({"html":1})", 16, {}},
      {"[]", 16, {}},
      {R"(["html","html","board"])", 16, {"html", "board"}},
      {R"([1,null,"db",["x"],"db","Db"])", 16, {"db", "Db"}},
      {R"(["a","b","a","c","d"])", 2, {"a", "b"}},
      {R"(["a","a","a","b"])", 2, {"a", "b"}},
      {R"(["a","b"])", 0, {}},
  };
  for (const Case& k : cases) EXPECT_EQ(speculated_kinds(js(k.speculate), k.cap), k.kinds) << k.speculate << " " << k.cap;

  // A long list with repeats: its first 16 distinct kinds.
  json::Value many = json::Value::array();
  // The modulus makes each of 50000 kinds occur twice in the 100000 entries. The first 16 are
  // already distinct, so the result ends at k15.
  for (int i = 0; i < 100000; ++i) many.push_back(json::Value("k" + std::to_string(i % 50000)));
  const std::vector<std::string> kinds = speculated_kinds(many, 16);
  ASSERT_EQ(kinds.size(), 16u);
  EXPECT_EQ(kinds.front(), "k0");
  EXPECT_EQ(kinds.back(), "k15");
}

TEST_F(FetchTest, ARefusedBundleFallsBackAndIsMarkedUnverified) {
  // An unsigned decision while keys are pinned.
  testing::ScriptedServer endpoint(testing::Script{testing::ok_answer(
      R"({"task_ref":"u","delivery":"chat","context":[],"collaborators":{"summon":[],"review":[]},)"
      R"("reply":{"where":"room","shape":"answer"}})")});
  // Pinning a key is what makes a signature necessary. The decision above is otherwise well
  // formed, so its refusal comes from the missing signature fields and not from its shape.
  PinnedKeySet keys{PinnedKey{"k1", {}}};
  auto c = client("http://127.0.0.1:" + std::to_string(endpoint.port()), "tok", keys);
  auto result = decide(c, js(R"({"id":"u","room":"!u:x","reply_to":"$r"})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result->find_string("source"), "fallback");
  EXPECT_EQ(*result->find_string("reason"), "decision_unverified");
  EXPECT_EQ(*result->find("bundle")->find_string("policy_version"), "local-fallback-1");
  // The reference comes from the task's reply_to, while the endpoint sent an empty context, so the
  // returned bundle is the local one.
  EXPECT_EQ(*result->find("bundle")->find("context")->as_array()->at(0).find_string("ref"), "$r");
  // The whole log is compared: this path writes the discard line alone, without the usual fallback
  // line.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "session ipc: bundle for u discarded: unsigned (missing bundle_version, issued_at, expires_at, "
                       "kid, signature)"}));
  auto grant = lookup_summon_grant(*c, "u", 0, NOW);
  ASSERT_FALSE(grant);
  // The cache remembers that the bundle was refused. A later summon gets decision_unverified and
  // not the zero-grants message that a plain fallback leaves.
  EXPECT_EQ(grant.error().code, protocol::ErrorCode::decision_unverified);
}

TEST_F(FetchTest, ALoneSurrogateWithPinnedKeysIsUnverified) {
  testing::ScriptedServer endpoint(testing::Script{testing::ok_answer(R"("\ud800")")});
  auto c = client("http://127.0.0.1:" + std::to_string(endpoint.port()), "tok", {PinnedKey{"k1", {}}});
  // Two steps object to this body in turn: reading it finds no canonical form, then the bundle is
  // discarded because keys are pinned. The caller sees the second reason, and the log keeps both
  // in that order.
  auto result = decide(c, js(R"({"id":"s","room":"!s:x"})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result->find_string("reason"), "decision_unverified");
  EXPECT_EQ(log(), (std::vector<std::string>{"quillmere decide: fallback for s in !s:x (no canonical form)",
                                             "session ipc: bundle for s discarded: it has no canonical form"}));
  EXPECT_EQ(lookup_summon_grant(*c, "s", 0, NOW).error().code, protocol::ErrorCode::decision_unverified);
}

// Half a microsecond rounds up: 1234500 ns is 1234.5 us, becomes 1235 us and gives 1.235 ms, while
// one nanosecond less gives 1.234. An interval of -5 ns gives 0. The doubles are compared exactly,
// so the result must be the very double that the literal denotes.
TEST(IntervalMs, RoundsToWholeMicroseconds) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    double ms;
  } cases[] = {
      {12'000'000, 12.0}, {1'234'500, 1.235}, {1'234'499, 1.234}, {499, 0.0}, {500, 0.001}, {-5, 0.0}, {0, 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(interval_ms(nanoseconds(c.ns)), c.ms) << c.ns;
}

}  // namespace
}  // namespace qm::decision
