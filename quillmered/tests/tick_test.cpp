// The five-second tick's rules with injected clocks and resident sizes: the
// sweep (ended and idle sessions), the memory budget (oldest unused first,
// one reading per release, sessions in use never touched) and idle exit,
// and the order of the three within one tick. Sessions live in a real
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
    server_ = std::make_shared<ipc::IpcServer>(config, sessions_, nullptr, rt_.executor());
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

  // Readings in order; an error once they run out. Counts the readings.
  ResidentSize readings(std::vector<platform::OsResult<std::uint64_t>> values) {
    auto queue = std::make_shared<std::deque<platform::OsResult<std::uint64_t>>>(values.begin(), values.end());
    return [this, queue]() -> platform::OsResult<std::uint64_t> {
      ++reads_;
      if (queue->empty()) return platform::OsError::from(EIO);
      auto v = queue->front();
      queue->pop_front();
      return v;
    };
  }

  runtime::Runtime rt_{2};
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<ipc::IpcServer> server_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  int reads_ = 0;
};

TEST_F(TickTest, BudgetReleasesUnusedSessionsOldestFirstUntilUnder) {
  auto a = add("a");
  auto b = add("b");
  auto c = add("c");
  auto d = add("d");
  session::Holder held = d->hold();  // d is in use: never released by the budget
  // Use order: c oldest, then a, then b (d is in use, last).
  c->touch_session();
  a->touch_session();
  b->touch_session();

  std::size_t released = enforce_memory_budget(*sessions_, 100 * MiB, readings({200 * MiB, 150 * MiB, 90 * MiB}));
  EXPECT_EQ(released, 2u);
  EXPECT_EQ(reads_, 3);
  EXPECT_EQ(rooms(), (std::vector<std::string>{"b", "d"}));
  auto lines = log();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "session: dropped c (markdown): over the memory budget");
  EXPECT_EQ(lines[lines.size() - 2], "session: dropped a (markdown): over the memory budget");
  EXPECT_EQ(lines.back(), "quillmered: released 2 surface(s) to stay under 100 MiB");
}

TEST_F(TickTest, BudgetReadsOncePerCandidateAndStopsQuietlyOnAFailedReading) {
  auto a = add("a");
  auto b = add("b");
  session::Holder held = b->hold();

  // Always over: every unused session goes, one reading each, in use stays.
  EXPECT_EQ(enforce_memory_budget(*sessions_, 1, readings({5 * MiB, 5 * MiB, 5 * MiB})), 1u);
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(rooms(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(log().back(), "quillmered: released 1 surface(s) to stay under 0 MiB");

  // Nothing out of use: no reading at all, nothing logged.
  reads_ = 0;
  const std::size_t lines = log().size();
  EXPECT_EQ(enforce_memory_budget(*sessions_, 1, readings({5 * MiB})), 0u);
  EXPECT_EQ(reads_, 0);
  EXPECT_EQ(log().size(), lines);

  // A failed first reading ends the pass with nothing released or logged.
  held.reset();
  EXPECT_EQ(enforce_memory_budget(*sessions_, 1, readings({})), 0u);
  EXPECT_EQ(rooms(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(log().size(), lines);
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
  EXPECT_TRUE(run_tick(*server_, settings, Clock::now()));
  EXPECT_EQ(sessions_->session_count(), 0u);
  EXPECT_EQ(log().back(), "session: dropped a (markdown): ended");

  // With a client connected the same tick does not stop.
  server_->clients = 1;
  EXPECT_FALSE(run_tick(*server_, settings, Clock::now()));
  server_->clients = 0;
}

TEST_F(TickTest, TickSweepsIdleSessionsThenKeepsTheBudget) {
  auto a = add("a");
  auto b = add("b");
  auto c = add("c");
  session::Holder held = c->hold();
  b->touch_session();  // b is the newest unused session
  TickSettings settings;
  settings.memory_budget = 10 * MiB;
  settings.resident_size = readings({20 * MiB, 20 * MiB});
  settings.idle_exit_seconds = std::nullopt;
  // At now + 61 s only sessions untouched for 60 s go idle: all unused
  // ones. The budget pass then finds no candidate and reads nothing.
  EXPECT_FALSE(run_tick(*server_, settings, Clock::now() + 61s));
  EXPECT_EQ(rooms(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(reads_, 0);

  // Right now nothing is idle: the budget releases the unused sessions.
  auto d = add("d");
  settings.resident_size = readings({20 * MiB, 5 * MiB});
  EXPECT_FALSE(run_tick(*server_, settings, Clock::now()));
  EXPECT_EQ(rooms(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(log().back(), "quillmered: released 1 surface(s) to stay under 10 MiB");
}

}  // namespace
}  // namespace qm::daemon
