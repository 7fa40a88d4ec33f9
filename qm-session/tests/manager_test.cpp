// The session manager against an in-memory Connector: the argument check,
// the fast path and the double check under the creation lock, cap eviction
// and its refusal, replacement of an ended entry, the wait for the first
// sync (its deadline, its failures), release, sweep, release of everything,
// ordering by last use, and aborts at every await leaking nothing.
#include "support.hpp"

#include "qm/session/upstream.hpp"

#include <atomic>
#include <thread>

namespace qm::session::testing {
namespace {

using protocol::ErrorCode;

class Manager : public RuntimeTest {
 protected:
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>(/*auto_live=*/true);
  SleepRecorder sleeps;
  LogCapture log;
  std::shared_ptr<SessionManager> manager;

  void make(SessionSettings s = {}) {
    s.sleep = sleeps.fn();
    manager = SessionManager::create(rt.executor(), connector, log.sink(), s);
  }
  void SetUp() override { make(); }
  void TearDown() override {
    if (manager) manager->release_all_surfaces("stopping");
    RuntimeTest::TearDown();
  }

  protocol::Result<AcquiredSurface> acquire(std::string room, std::string kind = "markdown") {
    std::optional<protocol::Result<AcquiredSurface>> out;
    run([&]() -> Awaitable<void> { out.emplace(co_await manager->acquire_warm_surface(room, kind)); });
    return std::move(*out);
  }
  std::shared_ptr<WarmSession> acquire_ok(std::string room, std::string kind = "markdown") {
    auto r = acquire(room, kind);
    EXPECT_TRUE(r.has_value()) << room << " " << (r ? "" : r.error().message);
    return r ? r->session : nullptr;
  }
};

TEST_F(Manager, ArgumentCheck) {
  struct Case {
    std::string room;
    std::string kind;
    bool ok;
  } cases[] = {
      {"r", "markdown-0a1b2c3d", true}, {"r", "db", true},        {"r", "Markdown", false},
      {"r", "mark_down", false},        {"r", "html.x", false},   {"r", "caf\xc3\xa9", false},
      {"r", "", false},                 {"", "markdown", false},  {"r", "a/b", false},
      // As the open op checks them.
      {"r", "9abc", false},             {"r", "-", false},        {"r", std::string(65, 'a'), false},
      {std::string(255, 'r'), "db", true}, {std::string(256, 'r'), "db", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_acquirable(c.room, c.kind), c.ok) << c.room << " " << c.kind;
    if (c.ok) continue;
    auto r = acquire(c.room, c.kind);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().code, ErrorCode::invalid_op);
    EXPECT_FALSE(r.error().retryable);
    EXPECT_EQ(r.error().message, "a room id and a well-formed kind are required");
  }
  EXPECT_EQ(manager->session_count(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Manager, CreatesOnceThenReusesAndTouches) {
  auto r1 = acquire("r");
  ASSERT_TRUE(r1);
  EXPECT_FALSE(r1->reused);
  EXPECT_TRUE(r1->session->status().is_live());
  auto before = r1->session->last_used();
  auto r2 = acquire("r");
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->reused);
  EXPECT_EQ(r1->session, r2->session);
  EXPECT_GE(r2->session->last_used(), before);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"session: holding r (markdown)"}));
  EXPECT_EQ(connector->connects(), 1u);
  EXPECT_EQ(manager->find_live_session("r", "markdown"), r1->session);
  EXPECT_FALSE(manager->find_live_session("r", "html"));
}

TEST_F(Manager, ConcurrentAcquisitionsOfOneKeyShareOneSession) {
  std::vector<protocol::Result<AcquiredSurface>> results;
  std::mutex mu;
  run([&]() -> Awaitable<void> {
    std::vector<runtime::TaskHandle> tasks;
    for (int i = 0; i < 4; ++i)
      tasks.push_back(runtime::spawn(rt.executor(), [](std::shared_ptr<SessionManager> m, auto* out,
                                                       std::mutex* mu) -> Awaitable<void> {
        auto r = co_await m->acquire_warm_surface("r", "html");
        std::lock_guard lk(*mu);
        out->push_back(std::move(r));
      }(manager, &results, &mu)));
    for (auto& t : tasks) co_await t.join();
  });
  ASSERT_EQ(results.size(), 4u);
  int created = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->session, results[0]->session);
    created += r->reused ? 0 : 1;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(log.count_prefix("session: holding"), 1u);
  EXPECT_TRUE(manager->open_lock_free());
}

TEST_F(Manager, CapEvictsTheLeastRecentlyUsedSessionNotInUse) {
  SessionSettings s;
  s.cap = 2;
  make(s);
  auto a = acquire_ok("a");
  auto b = acquire_ok("b");
  Holder held = a->hold();
  auto c = acquire_ok("c");
  EXPECT_EQ(manager->session_count(), 2u);
  EXPECT_EQ(b->ended_error()->message, "the surface was released");
  EXPECT_EQ(log.lines().at(2), "session: dropped b (markdown): capped");
  EXPECT_EQ(log.lines().at(3), "session: holding c (markdown)");

  // Both held: refused, nothing touched.
  auto sub = c->subscribe();
  auto r = acquire("d");
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().code, ErrorCode::capped);
  EXPECT_TRUE(r.error().retryable);
  EXPECT_EQ(r.error().message, "the warm cap (2) is full of surfaces in use");
  EXPECT_EQ(manager->session_count(), 2u);
  EXPECT_FALSE(a->ended_error());
  EXPECT_FALSE(c->ended_error());
  EXPECT_TRUE(manager->open_lock_free());

  // a's holder goes, but long work on it goes on (a large request that
  // waits for its client to read): still in use.
  std::optional<WarmSession::LongWork> work(std::in_place, *a);
  held.reset();
  r = acquire("d");
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().code, ErrorCode::capped);
  EXPECT_FALSE(a->ended_error());

  // The work ends: a is the one evicted next.
  work.reset();
  EXPECT_TRUE(acquire("d"));
  EXPECT_TRUE(a->ended_error());
  EXPECT_FALSE(c->ended_error());
}

TEST_F(Manager, EvictionTieGoesToTheFirstInRegistryOrder) {
  SessionSettings s;
  s.cap = 2;
  make(s);
  auto a = acquire_ok("a");
  auto b = acquire_ok("b");
  const auto t = runtime::Clock::now();
  a->set_last_used(t);
  b->set_last_used(t);
  // The registry iterates by key: a before b.
  acquire_ok("c");
  EXPECT_TRUE(a->ended_error());
  EXPECT_FALSE(b->ended_error());
  // A strictly older one wins over the first met.
  b->set_last_used(t + 1s);
  auto c = manager->find_live_session("c", "markdown");
  c->set_last_used(t + 2s);
  acquire_ok("d");
  EXPECT_TRUE(b->ended_error());
  EXPECT_FALSE(c->ended_error());
}

TEST_F(Manager, AnEndedEntryCountsAndIsReplaced) {
  SessionSettings s;
  s.cap = 1;
  make(s);
  auto a = acquire_ok("a");
  // The service refuses it for good while it is registered.
  a->publish_status(SessionStatus::ended(protocol::make_error(ErrorCode::refused, "gone")));
  EXPECT_FALSE(manager->find_live_session("a", "markdown"));
  EXPECT_EQ(manager->session_count(), 1u);
  auto a2 = acquire_ok("a");  // at the cap: the ended entry is itself the victim
  EXPECT_NE(a2, a);
  EXPECT_EQ(manager->session_count(), 1u);
  EXPECT_EQ(manager->find_live_session("a", "markdown"), a2);

  // An ended entry held by a handle (in use) at a free cap slot is simply
  // replaced, not closed.
  SessionSettings s2;
  s2.cap = 4;
  make(s2);
  auto b = acquire_ok("b");
  Holder h = b->hold();
  b->publish_status(SessionStatus::ended(protocol::make_error(ErrorCode::refused, "gone")));
  auto b2 = acquire_ok("b");
  EXPECT_NE(b2, b);
  EXPECT_EQ(b->ended_error()->message, "gone");  // not closed
  EXPECT_EQ(manager->session_count(), 1u);
}

TEST_F(Manager, ReleaseOnlyRemovesTheVerySessionItWasGiven) {
  auto a = acquire_ok("a");
  a->publish_status(SessionStatus::ended(protocol::make_error(ErrorCode::refused, "gone")));
  auto a2 = acquire_ok("a");
  const auto lines = log.lines().size();
  manager->release_warm_surface(a, "idle");  // the key holds a2 now
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_EQ(a->ended_error()->message, "gone");
  EXPECT_EQ(manager->session_count(), 1u);
  manager->release_warm_surface(a2, "idle");
  EXPECT_EQ(manager->session_count(), 0u);
  EXPECT_EQ(log.lines().back(), "session: dropped a (markdown): idle");
  manager->release_warm_surface(a2, "idle");  // again: nothing
  EXPECT_EQ(log.lines().back(), "session: dropped a (markdown): idle");
}

// An acquired session is held for its caller from the moment it is found
// or made: a pass releasing unused sessions (the memory budget's, an idle
// sweep's) leaves it alone until the caller lets go, while a forced release
// (stop) takes it anyway.
TEST_F(Manager, AnAcquiredSessionIsHeldUntilItsCallerLetsGo) {
  auto first = acquire("a");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->session->is_in_use());
  manager->release_unused_surface(first->session, "over the memory budget");
  EXPECT_FALSE(first->session->ended_error());
  EXPECT_EQ(manager->session_count(), 1u);
  // Found again: held twice over, once per acquisition.
  auto again = acquire("a");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->session->holders(), 2u);
  first->holder.reset();
  manager->release_unused_surface(again->session, "over the memory budget");
  EXPECT_EQ(manager->session_count(), 1u);
  again->holder.reset();
  EXPECT_FALSE(again->session->is_in_use());
  manager->release_unused_surface(again->session, "over the memory budget");
  EXPECT_EQ(manager->session_count(), 0u);
  EXPECT_EQ(log.lines().back(), "session: dropped a (markdown): over the memory budget");
  // A forced release does not ask.
  auto held = acquire("b");
  ASSERT_TRUE(held.has_value());
  manager->release_warm_surface(held->session, "stopping");
  EXPECT_EQ(manager->session_count(), 0u);
}

TEST_F(Manager, SweepReleasesEndedAndIdleSessions) {
  SessionSettings s;
  s.idle = runtime::LongDuration::from_seconds(60);
  make(s);
  auto ended = acquire_ok("ended");
  Holder h = ended->hold();  // in use, but ended: released anyway
  ended->publish_status(SessionStatus::ended(protocol::make_error(ErrorCode::refused, "gone")));
  auto idle = acquire_ok("idle");
  auto fresh = acquire_ok("fresh");
  auto held = acquire_ok("held");
  Holder h2 = held->hold();
  fresh->touch_session();
  // Exactly the idle time after `idle`'s last use, a moment before fresh's.
  const runtime::TimePoint now = idle->last_used() + 60s;
  ASSERT_LT(idle->last_used(), fresh->last_used());
  manager->sweep_surfaces(now);
  EXPECT_EQ(manager->session_count(), 2u);
  EXPECT_TRUE(manager->find_live_session("fresh", "markdown"));
  EXPECT_TRUE(manager->find_live_session("held", "markdown"));
  EXPECT_EQ(log.count_prefix("session: dropped ended (markdown): ended"), 1u);
  EXPECT_EQ(log.count_prefix("session: dropped idle (markdown): idle"), 1u);
  // A last use later than now counts as no time at all.
  manager->sweep_surfaces(runtime::TimePoint{});
  EXPECT_EQ(manager->session_count(), 2u);
}

TEST_F(Manager, ReleaseAllReleasesHeldSessionsToo) {
  auto a = acquire_ok("a");
  auto b = acquire_ok("b", "html");
  Holder h = a->hold();
  auto sub = b->subscribe();
  manager->release_all_surfaces("stopping");
  EXPECT_EQ(manager->session_count(), 0u);
  EXPECT_TRUE(a->ended_error());
  EXPECT_TRUE(b->ended_error());
  EXPECT_EQ(log.count_prefix("session: dropped"), 2u);
  EXPECT_EQ(log.lines().back(), "session: dropped b (html): stopping");
}

TEST_F(Manager, SortByLastUseIsStableAndOldestFirst) {
  auto a = acquire_ok("a");
  auto b = acquire_ok("b");
  auto c = acquire_ok("c");
  b->touch_session();
  c->touch_session();
  a->touch_session();
  std::vector<std::shared_ptr<WarmSession>> v{a, b, c};
  sort_by_last_use(v);
  EXPECT_EQ(v, (std::vector<std::shared_ptr<WarmSession>>{b, c, a}));
}

// --- the wait for the first sync -------------------------------------------

class ManagerWait : public Manager {
 protected:
  void SetUp() override {
    connector = std::make_shared<FakeConnector>(/*auto_live=*/false);
    SessionSettings s;
    s.warm_timeout = runtime::LongDuration{0, 50'000'000};  // 0.05 s
    make(s);
  }
};

TEST_F(ManagerWait, NoSyncInTimeIsNotSynced) {
  auto r = acquire("r");
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().code, ErrorCode::not_synced);
  EXPECT_TRUE(r.error().retryable);
  EXPECT_EQ(r.error().message, "the surface did not sync within 0.05s");
  // The session stays registered and its task goes on.
  EXPECT_TRUE(manager->find_live_session("r", "markdown"));
}

TEST_F(ManagerWait, ATransientFailureDuringTheWaitIsReportedAsUnavailable) {
  // The first wait makes the session and may end before or after its task
  // is refused; once the task has taken the refusal (it asked for its
  // backoff), a wait that runs out gives the refusal, however slow the
  // machine.
  connector->refuse_next(network_error("connection refused"));
  ASSERT_TRUE(acquire("r").has_error());
  run([&]() -> Awaitable<void> {
    auto awaited = co_await until([&] { return sleeps.delays().size() == 1; });
    EXPECT_TRUE(awaited);
  });
  auto r = acquire("r");
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().code, ErrorCode::unavailable);
  EXPECT_EQ(r.error().message, transport::describe_connect_error(network_error("connection refused")));
  EXPECT_TRUE(manager->find_live_session("r", "markdown"));
}

// A stop answers the waits for a first sync that will not come in time
// (the service hangs): at once, whether the stop came before the wait or
// during it; the session itself stays until the stop releases it.
TEST_F(ManagerWait, AStopEndsTheWaitWithTheDaemonStopping) {
  SessionSettings s;
  s.warm_timeout = runtime::LongDuration::from_seconds(3600);
  make(s);
  for (bool stopped_before : {true, false}) {
    // Not a structured binding: the lambda below captures both, which
    // clang 14 does not allow of bindings.
    auto stop_pair = runtime::Watch<bool>::create(false);
    auto& stop = stop_pair.first;
    auto& stop_rx = stop_pair.second;
    if (stopped_before) stop.publish(true);
    const std::string room = stopped_before ? "before" : "during";
    std::optional<protocol::Result<AcquiredSurface>> out;
    run([&]() -> Awaitable<void> {
      auto waiting = runtime::spawn(rt.executor(), [](std::shared_ptr<SessionManager> m, std::string room,
                                                      runtime::Watch<bool>::Receiver rx, auto* out) -> Awaitable<void> {
        out->emplace(co_await m->acquire_warm_surface(room, "markdown", std::move(rx)));
      }(manager, room, stop_rx, &out));
      if (!stopped_before) {
        EXPECT_TRUE(co_await until([&] { return manager->find_live_session(room, "markdown") != nullptr; }));
        stop.publish(true);
      }
      co_await waiting.join();
    });
    ASSERT_TRUE(out.has_value()) << stopped_before;
    ASSERT_TRUE(out->has_error()) << stopped_before;
    EXPECT_EQ(out->error().code, ErrorCode::unavailable) << stopped_before;
    EXPECT_EQ(out->error().message, "the daemon is stopping") << stopped_before;
    EXPECT_TRUE(manager->find_live_session(room, "markdown")) << stopped_before;
  }
}

TEST_F(ManagerWait, ARefusalEndsTheWaitAtOnceWithTheRefusal) {
  SessionSettings s;
  // An hour: a wait that ran to its deadline would not pass for a slow
  // machine.
  s.warm_timeout = runtime::LongDuration::from_seconds(3600);
  make(s);
  connector->refuse_next(status_error(401, "unknown bearer token"));
  auto start = runtime::Clock::now();
  auto r = acquire("r");
  EXPECT_LT(runtime::Clock::now() - start, 1min);
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().code, ErrorCode::refused);
  EXPECT_FALSE(r.error().retryable);
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().message, transport::describe_connect_error(status_error(401, "unknown bearer token")));
  // Ended but registered until the sweep.
  EXPECT_EQ(manager->session_count(), 1u);
  manager->sweep_surfaces(runtime::Clock::now());
  EXPECT_EQ(manager->session_count(), 0u);
}

// The service's document does not apply: the open fails at once with a
// refusal not worth retrying (not at the end of the wait with a retryable
// one), and the next sweep releases the session nobody holds.
TEST_F(ManagerWait, ADocumentThatDoesNotApplyFailsTheOpenAtOnceAndIsReleased) {
  SessionSettings s;
  s.warm_timeout = runtime::LongDuration::from_seconds(60);
  make(s);
  auto peer = connector->accept_next();
  peer->send(protocol::encode_sync_step2(Bytes{1, 1, 5, 0, 0x7f}));
  auto r = acquire("r");
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error(), WarmSession::stuck_error());
  EXPECT_FALSE(r.error().retryable);
  EXPECT_FALSE(r.error().retry_after_ms);
  manager->sweep_surfaces(runtime::Clock::now());
  EXPECT_EQ(manager->session_count(), 0u);
  EXPECT_EQ(log.count_prefix("session: dropped r (markdown): incomplete"), 1u);
}

TEST_F(ManagerWait, ZeroTimeoutAnswersLiveSessionsAndFailsOthersAtOnce) {
  SessionSettings s;
  s.warm_timeout = {};
  make(s);
  auto r = acquire("r");
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().message, "the surface did not sync within 0s");
  auto session = manager->find_live_session("r", "markdown");
  ASSERT_TRUE(session);
  session->publish_status(SessionStatus::live());
  auto again = acquire("r");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reused);
}

TEST_F(ManagerWait, AnUnrepresentableTimeoutMeansNoDeadline) {
  SessionSettings s;
  s.warm_timeout = runtime::LongDuration::from_seconds(UINT64_MAX);
  make(s);
  run([&]() -> Awaitable<void> {
    auto task = runtime::spawn(rt.executor(), prewarm_surface("r", "markdown", manager));
    {
      auto awaited = co_await until([&] { return connector->connects() == 1; });
      EXPECT_TRUE(awaited);
    }
    auto peer = connector->accept_next();
    {
      auto awaited = co_await peer->next();
      EXPECT_TRUE(awaited);
    }
    peer->send(protocol::encode_sync_step2(Bytes{0, 0}));
    {
      auto awaited = co_await task.join();
      EXPECT_EQ(awaited, runtime::TaskEnd::completed);
    }
  });
}

// --- aborts leak nothing ----------------------------------------------------

TEST_F(ManagerWait, AbortedPrewarmLeavesTheLockFreeAndTheCreatedSessionRegistered) {
  SessionSettings s;
  s.warm_timeout = runtime::LongDuration::from_seconds(60);
  make(s);
  run([&]() -> Awaitable<void> {
    auto waiting = runtime::spawn(rt.executor(), prewarm_surface("a", "markdown", manager));
    // The session is registered under the creation lock: the lock is given
    // back a moment later, still before the wait for the first sync.
    {
      auto awaited = co_await until([&] { return manager->session_count() == 1 && manager->open_lock_free(); });
      EXPECT_TRUE(awaited);
    }
    EXPECT_FALSE(waiting.finished());  // still waiting, with the lock free
    waiting.abort();
    {
      auto awaited = co_await waiting.join();
      EXPECT_EQ(awaited, runtime::TaskEnd::aborted);
    }
    EXPECT_TRUE(manager->open_lock_free());
    EXPECT_TRUE(manager->find_live_session("a", "markdown"));
  });
}

TEST_F(ManagerWait, PrewarmsAbortedWhileQueuedOnTheCreationLockTakeNoPermit) {
  // The creator of k0 is held inside its creation (its log line blocks one
  // worker thread), so the creation lock stays taken while others queue.
  std::atomic<bool> release{false};
  std::atomic<bool> blocked{false};
  SessionSettings s;
  s.warm_timeout = runtime::LongDuration::from_seconds(60);
  s.sleep = sleeps.fn();
  manager = SessionManager::create(rt.executor(), connector, [&](std::string_view line) {
    if (line == "session: holding k0 (markdown)") {
      blocked = true;
      EXPECT_TRUE(runtime::testing::wait_until([&] { return release.load(); }));
    }
    log.sink()(line);
  }, s);
  run([&]() -> Awaitable<void> {
    auto first = runtime::spawn(rt.executor(), prewarm_surface("k0", "markdown", manager));
    {
      auto awaited = co_await until([&] { return blocked.load(); });
      EXPECT_TRUE(awaited);
    }
    EXPECT_FALSE(manager->open_lock_free());
    // The queued prewarms run on the main context: the blocked worker runs
    // nothing else until it is released, an abort of its tasks included.
    std::vector<runtime::TaskHandle> queued;
    for (int i = 1; i <= 4; ++i) {
      queued.push_back(
          runtime::spawn(rt.main_executor(), prewarm_surface("k" + std::to_string(i), "markdown", manager)));
    }
    // The main context runs its tasks in turn, each up to its first wait,
    // the creation lock's: once a task spawned after them has run, all four
    // are queued on the lock.
    co_await runtime::spawn(rt.main_executor(), []() -> Awaitable<void> { co_return; }(), "behind the prewarms").join();
    for (auto& t : queued) EXPECT_FALSE(t.finished());
    for (auto& t : queued) t.abort();
    for (auto& t : queued) {
      auto end = co_await t.join();
      EXPECT_EQ(end, runtime::TaskEnd::aborted);
    }
    release = true;
    {
      auto awaited = co_await until([&] { return manager->open_lock_free(); });
      EXPECT_TRUE(awaited);
    }
    first.abort();
    co_await first.join();
  });
  EXPECT_TRUE(manager->open_lock_free());
  EXPECT_EQ(manager->session_count(), 1u);
  EXPECT_EQ(log.count_prefix("session: holding"), 1u);
  // The lock still works.
  run([&]() -> Awaitable<void> {
    auto next = runtime::spawn(rt.executor(), prewarm_surface("k5", "markdown", manager));
    {
      auto awaited = co_await until([&] { return manager->session_count() == 2; });
      EXPECT_TRUE(awaited);
    }
    next.abort();
    co_await next.join();
  });
}

}  // namespace
}  // namespace qm::session::testing
