// The five-second tick's rules with injected clocks, resident sizes and
// releases of freed memory: the sweep (ended and idle sessions), the memory
// budget (freed memory handed back first, then oldest unused first while
// releases help, sessions in use never touched), the idle release, idle
// exit, and their order within one tick. Sessions live in a real
// SessionManager whose connector never reaches a service, so they stay
// registered and Connecting until released.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "qm/daemon/budget.hpp"
#include "qm/daemon/tick.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ipc_server.hpp"
#include "qm/runtime/runtime.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/session/manager.hpp"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;

// A connector whose connects never complete (until the task is aborted).
class SilentConnector : public transport::Connector {
 public:
  runtime::Awaitable<transport::ConnectResult> connect(std::string, std::string) override {
    co_await runtime::sleep_for(std::chrono::hours(1));
    co_return transport::RoomConnectError(transport::LinkError("", "unreachable", std::nullopt, std::nullopt, true),
                                          "");
  }
};

constexpr std::uint64_t MiB = 1048576;

class TickTest : public ::testing::Test {
 protected:
  TickTest() {
    session::SessionSettings settings;
    settings.idle = runtime::LongDuration::from_seconds(60);
    settings.warm_timeout = runtime::LongDuration{};  // acquire gives up at once, the session stays
    sessions_ = session::SessionManager::create(
        rt_.executor(), std::make_shared<SilentConnector>(),
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_.emplace_back(line);
        },
        settings);
    ipc::ServerConfig config;
    config.fingerprint = "0000000000000000";
    server_ = ipc::make_ipc_server(config, sessions_, nullptr, rt_.executor());
  }
  ~TickTest() override {
    server_.reset();
    sessions_.reset();
    rt_.shutdown();
  }

  // Registers a session of (room, "markdown") and answers it.
  std::shared_ptr<session::WarmSession> add(const std::string& room) {
    rt_.block_on([](std::shared_ptr<session::SessionManager> m, std::string r) -> runtime::Awaitable<void> {
      co_await m->acquire_warm_surface(r, "markdown");
    }(sessions_, room));
    auto s = sessions_->find_live_session(room, "markdown");
    EXPECT_TRUE(s) << room;
    return s;
  }
  std::vector<std::string> rooms() const {
    std::vector<std::string> out;
    for (const auto& s : sessions_->snapshot_sessions()) out.push_back(s->room());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Readings in order, an error once they run out, and a release of freed
  // memory that only counts; counts the readings too.
  ProcessMemory memory(std::vector<platform::OsResult<std::uint64_t>> values) {
    auto queue = std::make_shared<std::deque<platform::OsResult<std::uint64_t>>>(values.begin(), values.end());
    ResidentSize read = [this, queue]() -> platform::OsResult<std::uint64_t> {
      ++reads_;
      if (queue->empty()) return platform::OsError::from(EIO);
      auto v = queue->front();
      queue->pop_front();
      return v;
    };
    return ProcessMemory{std::move(read), [this] { ++trims_; }};
  }

  runtime::Runtime rt_{2};
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<ipc::IpcServer> server_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  int reads_ = 0;
  int trims_ = 0;
};

// The budget pass over four sessions: c, a, b unused (in that order of
// use), d held. Each case gives the readings in order (an error once they
// run out) and the size with no surface, and what the pass did: sessions
// released, readings taken, times freed memory was handed back, and the
// sessions left. A released session's memory comes back later: each release
// counts for a quarter of the size above the baseline until a reading shows
// more.
TEST_F(TickTest, BudgetHandsFreedMemoryBackThenReleasesOldestUnusedUntilTheirSharesCoverTheExcess) {
  using Readings = std::vector<platform::OsResult<std::uint64_t>>;
  const auto failed = platform::OsResult<std::uint64_t>(platform::OsError::from(EIO));
  struct Case {
    const char* what;
    Readings readings;
    std::size_t released;
    int reads;
    int trims;
    std::vector<std::string> left;
    std::uint64_t baseline = 0;
  } cases[] = {
      {"under: one reading, nothing handed back", {90 * MiB}, 0, 1, 0, {"a", "b", "c", "d"}},
      {"at the budget counts as under", {100 * MiB}, 0, 1, 0, {"a", "b", "c", "d"}},
      {"freed memory handed back brings it under: nothing released", {200 * MiB, 90 * MiB}, 0, 2, 1,
       {"a", "b", "c", "d"}},
      {"oldest first until a reading is under", {200 * MiB, 180 * MiB, 150 * MiB, 90 * MiB}, 2, 4, 1, {"b", "d"}},
      {"memory not back yet counts by the shares: two of 45 MiB cover 80 MiB",
       {200 * MiB, 180 * MiB, 180 * MiB, 180 * MiB}, 2, 4, 1, {"b", "d"}},
      {"shares above the baseline: three of 20 MiB do not cover 80 MiB, and no more is unused",
       {200 * MiB, 180 * MiB, 180 * MiB, 180 * MiB, 180 * MiB}, 3, 5, 1, {"d"}, 100 * MiB},
      {"every unused one while their shares are needed", {400 * MiB, 390 * MiB, 380 * MiB, 370 * MiB, 360 * MiB},
       3, 5, 1, {"d"}},
      {"a failed first reading", {failed}, 0, 1, 0, {"a", "b", "c", "d"}},
      {"a failed reading after handing back", {200 * MiB, failed}, 0, 2, 1, {"a", "b", "c", "d"}},
      {"a failed reading after a release", {200 * MiB, 180 * MiB, failed}, 1, 3, 1, {"a", "b", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sessions_->release_all_surfaces("test");
    auto a = add("a");
    auto b = add("b");
    auto cs = add("c");
    auto d = add("d");
    session::Holder held = d->hold();
    cs->touch_session();
    a->touch_session();
    b->touch_session();
    reads_ = 0;
    trims_ = 0;
    const std::size_t lines = log().size();
    ProcessMemory process = memory(c.readings);
    process.baseline = c.baseline;
    EXPECT_EQ(enforce_memory_budget(*sessions_, 100 * MiB, process), c.released);
    EXPECT_EQ(reads_, c.reads);
    EXPECT_EQ(trims_, c.trims);
    EXPECT_EQ(rooms(), c.left);
    auto logged = log();
    logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(lines));
    std::vector<std::string> expected;
    const char* order[] = {"c", "a", "b"};
    for (std::size_t i = 0; i < c.released; ++i) {
      expected.push_back(std::string("session: dropped ") + order[i] + " (markdown): over the memory budget");
    }
    if (c.released > 0) {
      expected.push_back("quillmered: released " + std::to_string(c.released) + " surface(s) to stay under 100 MiB");
    }
    EXPECT_EQ(logged, expected);
  }
}

// Many surfaces out of use whose memory comes back only after the pass:
// one pass releases as many as their shares need, oldest first, not one.
TEST_F(TickTest, BudgetReleasesAsManyAsItTakesInOnePass) {
  std::vector<std::shared_ptr<session::WarmSession>> all;
  for (int i = 0; i < 12; ++i) {
    all.push_back(add("r" + std::to_string(10 + i)));
    all.back()->set_last_used(Clock::now() - std::chrono::seconds(100 - i));
  }
  all.clear();
  // 120 MiB above the 10 MiB baseline: 10 MiB a surface; 70 MiB over.
  ProcessMemory process = memory(std::vector<platform::OsResult<std::uint64_t>>(20, 130 * MiB));
  process.baseline = 10 * MiB;
  EXPECT_EQ(enforce_memory_budget(*sessions_, 60 * MiB, process), 7u);
  EXPECT_EQ(rooms(), (std::vector<std::string>{"r17", "r18", "r19", "r20", "r21"}));
  EXPECT_EQ(log().back(), "quillmered: released 7 surface(s) to stay under 60 MiB");
}

TEST_F(TickTest, BudgetWithNoSessionOutOfUseReadsNothing) {
  auto a = add("a");
  session::Holder held = a->hold();
  EXPECT_EQ(enforce_memory_budget(*sessions_, 1, memory({5 * MiB})), 0u);
  EXPECT_EQ(reads_, 0);
  EXPECT_EQ(trims_, 0);
  EXPECT_EQ(rooms(), (std::vector<std::string>{"a"}));
}

// The idle release steps: the last activity, the registered sessions
// (before the sweep, after the budget pass) and the large replies written
// so far, seen at each tick, and whether freed memory goes back then.
TEST(IdleRelease, OnceAtTheFirstQuietTickAfterAChange) {
  const auto t0 = Clock::now();
  const auto t1 = t0 + 1s, t2 = t0 + 2s;
  struct Step {
    const char* what;
    runtime::TimePoint activity;
    std::size_t before, after;
    std::uint64_t large_replies;
    bool due;
  } steps[] = {
      {"the first tick counts as a change", t0, 0, 0, 0, false},
      {"quiet after it", t0, 0, 0, 0, true},
      {"nothing owed", t0, 0, 0, 0, false},
      {"a connection ended", t1, 0, 0, 0, false},
      {"another one", t2, 0, 0, 0, false},
      {"quiet after them", t2, 0, 0, 0, true},
      {"sessions registered between ticks", t2, 3, 3, 0, false},
      {"quiet", t2, 3, 3, 0, true},
      {"one released by this tick", t2, 3, 2, 0, false},
      {"quiet after the release", t2, 2, 2, 0, true},
      {"one opened and released between ticks, released again by this tick", t2, 3, 1, 0, false},
      {"quiet after that", t2, 1, 1, 0, true},
      {"still quiet", t2, 1, 1, 0, false},
      {"a large reply written, its client still connected", t2, 1, 1, 1, false},
      {"quiet after the large reply", t2, 1, 1, 1, true},
      {"two more between ticks", t2, 1, 1, 3, false},
      {"quiet after them, once", t2, 1, 1, 3, true},
      {"nothing owed after the large replies", t2, 1, 1, 3, false},
  };
  IdleRelease idle;
  for (const Step& s : steps)
    EXPECT_EQ(idle.due(s.activity, s.before, s.after, s.large_replies), s.due) << s.what;
}

TEST(IdleExit, Rules) {
  const auto now = Clock::now();
  struct Case {
    const char* what;
    std::optional<std::uint64_t> idle_exit;
    std::uint64_t clients;
    std::size_t sessions;
    Clock::time_point last_activity;
    bool due;
  } cases[] = {
      {"off", std::nullopt, 0, 0, now - 1h, false},
      {"due", 300, 0, 0, now - 300s, true},
      {"not yet", 300, 0, 0, now - 299s, false},
      {"a client holds it off", 300, 1, 0, now - 1h, false},
      {"a session holds it off", 300, 0, 1, now - 1h, false},
      {"activity in the future counts as none", 300, 0, 0, now + 1h, false},
      {"zero idle exit with future activity", 0, 0, 0, now + 1h, true},
      {"huge idle exit never comes", UINT64_MAX, 0, 0, now - 24h, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idle_exit_due(c.idle_exit, c.clients, c.sessions, c.last_activity, now), c.due) << c.what;
  }
}

TEST_F(TickTest, SweepRunsFirstSoAnEndedLastSessionDoesNotDelayIdleExit) {
  auto a = add("a");
  a->close_session();  // ended (released elsewhere, still registered)
  server_->note_activity(Clock::now() - 400s);
  TickSettings settings;
  settings.idle_exit_seconds = 300;
  IdleRelease idle;
  EXPECT_TRUE(run_tick(*server_, *sessions_, settings, idle, Clock::now()));
  EXPECT_EQ(sessions_->session_count(), 0u);
  EXPECT_EQ(log().back(), "session: dropped a (markdown): ended");

  // With a client connected the same tick does not stop.
  server_->clients = 1;
  EXPECT_FALSE(run_tick(*server_, *sessions_, settings, idle, Clock::now()));
  server_->clients = 0;
}

TEST_F(TickTest, TickSweepsIdleSessionsKeepsTheBudgetThenHandsFreedMemoryBackWhenQuiet) {
  auto a = add("a");
  auto b = add("b");
  auto c = add("c");
  session::Holder held = c->hold();
  b->touch_session();  // b is the newest unused session
  TickSettings settings;
  settings.memory_budget = 10 * MiB;
  settings.memory = memory({20 * MiB, 20 * MiB});
  settings.idle_exit_seconds = std::nullopt;
  IdleRelease idle;
  // At now + 61 s only sessions untouched for 60 s go idle: all unused
  // ones. The budget pass then finds no candidate and reads nothing; the
  // releases are a change, so nothing is handed back yet.
  EXPECT_FALSE(run_tick(*server_, *sessions_, settings, idle, Clock::now() + 61s));
  EXPECT_EQ(rooms(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(reads_, 0);
  EXPECT_EQ(trims_, 0);
  // The next tick finds nothing changed: freed memory goes back, once.
  EXPECT_FALSE(run_tick(*server_, *sessions_, settings, idle, Clock::now() + 66s));
  EXPECT_EQ(trims_, 1);
  EXPECT_FALSE(run_tick(*server_, *sessions_, settings, idle, Clock::now() + 71s));
  EXPECT_EQ(trims_, 1);

  // Right now nothing is idle: over the budget after handing memory back,
  // the budget releases the unused session, which brings it under.
  auto d = add("d");
  settings.memory = memory({20 * MiB, 20 * MiB, 5 * MiB});
  trims_ = 0;
  EXPECT_FALSE(run_tick(*server_, *sessions_, settings, idle, Clock::now()));
  EXPECT_EQ(rooms(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(trims_, 1);
  EXPECT_EQ(log().back(), "quillmered: released 1 surface(s) to stay under 10 MiB");
}

}  // namespace
}  // namespace qm::daemon
