// The watch tasks and the changed fan-out on a detached warm surface, with a
// sink into an event outbox whose pump feeds an outbound queue the test
// reads: changes with and without settling, many watches of one fan-out,
// status flips, mentions in added lines and peers joining and leaving, and
// the end of a watch whose events are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "qm/ipc/ops/watch_tasks.hpp"
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/protocol/sync.hpp"
#include "qm/runtime/runtime.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/runtime/testing/stepped_clock.hpp"
#include "qm/runtime/testing/until.hpp"

namespace qm::ipc {
namespace {

using namespace std::chrono_literals;
using runtime::Awaitable;
using session::ChangeOrigin;
using session::SessionStatus;

class WatchTasks : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  std::shared_ptr<session::WarmSession> surface;
  std::shared_ptr<EventOutbox> outbox;
  OutboundQueue::Receiver events;
  std::shared_ptr<EventSink> sink;

  void SetUp() override { make("markdown", 64); }
  void TearDown() override { rt.shutdown(); }

  // `capacity` events may wait per subscription, `outbound` in the queue
  // the test reads.
  void make(const std::string& kind, std::size_t capacity, std::size_t outbound = 64) {
    session::WarmOptions options;
    options.client_id = 1;
    surface = session::WarmSession::create_detached("!room:example.org", kind, options);
    outbox = std::make_shared<EventOutbox>(capacity);
    auto [tx, rx] = OutboundQueue::create(outbound);
    events = std::move(rx);
    runtime::spawn(rt.executor(), EventOutbox::pump(outbox, std::move(tx)), "test pump").detach();
    sink = sink_of(5);
  }

  // No connection: a refused event only ends the watch.
  std::shared_ptr<EventSink> sink_of(std::uint64_t sub) {
    outbox->open(sub);
    return std::make_shared<EventSink>(outbox, std::weak_ptr<Connection>(), sub);
  }

  WatchTarget target() { return WatchTarget{"h1", 5, surface, sink}; }

  // Starts a task; the test's own sink reference goes.
  runtime::TaskHandle run(Awaitable<void> task) {
    runtime::TaskHandle handle = runtime::spawn(rt.executor(), std::move(task), "test watch");
    tasks.push_back(handle);
    sink.reset();
    return handle;
  }
  std::vector<runtime::TaskHandle> tasks;

  // A fan-out on "h1" with the changed watch of `sink` (not started).
  std::shared_ptr<ChangedFanout> fanout(runtime::Nanos settle,
                                        std::shared_ptr<runtime::TimerClock> clock = runtime::steady_timer_clock()) {
    auto made = std::make_shared<ChangedFanout>("h1", surface, std::move(clock));
    made->join(sink, settle);
    return made;
  }
  runtime::TaskHandle watch_changes(runtime::Nanos settle) { return run(ChangedFanout::run(fanout(settle))); }

  // The next `count` events as texts (the limit only stops a hang). An
  // event that should not have come shows as the wrong one among them, or
  // in `left_over`.
  std::vector<std::string> take(std::size_t count) {
    return rt.block_on([](OutboundQueue::Receiver& rx, std::size_t count) -> Awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      while (out.size() < count) {
        auto event = co_await runtime::with_timeout(std::chrono::minutes(1), rx.recv());
        if (!event || !*event) co_return out;
        out.push_back((*event)->data);
      }
      co_return out;
    }(events, count));
  }

  // Stops the watch tasks, then the events they left: once they have ended
  // and the pump has passed the outbox on, nothing more can come.
  std::vector<std::string> left_over() {
    for (const runtime::TaskHandle& task : tasks) {
      task.abort();
      rt.block_on(task.join());
    }
    std::vector<std::string> out;
    auto take_ready = [&] {
      while (auto event = events.try_recv()) out.push_back(event->data);
    };
    // (Taking makes room for the pump when the queue is small.)
    EXPECT_TRUE(runtime::testing::wait_until([&] {
      take_ready();
      return outbox->size() == 0;
    }));
    take_ready();
    return out;
  }

  void insert(std::uint32_t at, std::string_view text, ChangeOrigin origin = ChangeOrigin::remote) {
    {
      session::DocWriteLock lock = surface->write_doc();
      auto root = lock.doc().get_text("markdown").value();
      auto txn = lock.doc().write_txn();
      root.insert(txn, at, text);
    }
    surface->announce_change(origin);
  }

  std::string changed(std::string_view origin, std::uint64_t sub = 5) {
    return R"({"event":"surface.changed","handle":"h1","origin":")" + std::string(origin) + R"(","sub":)" +
           std::to_string(sub) + R"(,"sv":")" + surface->document_fingerprint() + "\"}";
  }

  static void sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
};

TEST_F(WatchTasks, ChangedWithoutSettleSendsOneEventPerChange) {
  watch_changes(runtime::Nanos::zero());
  for (int i = 0; i < 3; ++i) surface->announce_change(ChangeOrigin::local);
  EXPECT_EQ(take(3), std::vector<std::string>(3, changed("local")));
  surface->announce_change(ChangeOrigin::remote);
  EXPECT_EQ(take(1), std::vector<std::string>{changed("remote")});
}

TEST_F(WatchTasks, ChangedWithSettleMergesABurstIntoOneEvent) {
  struct Case {
    std::vector<ChangeOrigin> burst;
    const char* origin;
  } cases[] = {
      {{ChangeOrigin::local, ChangeOrigin::local, ChangeOrigin::local}, "local"},
      {{ChangeOrigin::local, ChangeOrigin::remote, ChangeOrigin::local}, "remote"},
      {{ChangeOrigin::remote, ChangeOrigin::local}, "remote"},
  };
  // The burst is made before the fan-out's task runs, so that its first
  // step takes every change of it at once; the clock stands still until the
  // task sleeps until the burst settles. (The settling itself is stepped by
  // hand in ChangeBurst's test.)
  const runtime::Nanos settle = 500ms;
  for (const Case& c : cases) {
    make("markdown", 64);
    auto clock = std::make_shared<runtime::testing::SteppedClock>();
    std::shared_ptr<ChangedFanout> changes = fanout(settle, clock);
    for (ChangeOrigin origin : c.burst) insert(0, "x", origin);
    run(ChangedFanout::run(changes));
    // Sent once the surface was quiet for the settle time, not before.
    ASSERT_TRUE(runtime::testing::wait_until(
        [&] { return clock->asleep_until(runtime::testing::SteppedClock::START + settle) == 1; }))
        << c.origin;
    clock->advance(settle);
    EXPECT_EQ(take(1), std::vector<std::string>{changed(c.origin)});
    // One event for the burst, none more.
    EXPECT_EQ(left_over(), std::vector<std::string>{}) << c.origin;
    tasks.clear();
  }
}

// Changes a watch lost to lag keep their origin: the count of remote
// changes on the item after the lag tells whether any was remote.
TEST_F(WatchTasks, ChangesLostToLagKeepTheirOrigin) {
  struct Case {
    const char* what;
    std::size_t remote_at;  // index of the one remote change (past the end: none)
    const char* origin;
  };
  const std::size_t count = session::CHANGES_CAPACITY + 5;
  const Case cases[] = {
      {"every change local", count, "local"},
      {"a remote one among those lost", 2, "remote"},
      {"a remote one among those kept", count - 1, "remote"},
  };
  for (const Case& c : cases) {
    make("markdown", 64);
    std::shared_ptr<ChangedFanout> changes = fanout(50ms);
    for (std::size_t i = 0; i < count; ++i) {
      surface->announce_change(i == c.remote_at ? ChangeOrigin::remote : ChangeOrigin::local);
    }
    run(ChangedFanout::run(changes));
    EXPECT_EQ(take(1), std::vector<std::string>{changed(c.origin)}) << c.what;
    EXPECT_EQ(left_over(), std::vector<std::string>{}) << c.what;
  }
}

// What a receiver gives, stepped by hand: the changes each answer stands
// for, as their origins. A lag is one change whose origin the next item's
// count of remote changes tells.
TEST(ChangeFeed, TheItemAfterALagTellsTheOriginOfWhatWasMissed) {
  using Recv = runtime::BroadcastRecv<session::Change>;
  auto item = [](ChangeOrigin origin, std::uint64_t remotes) {
    return Recv{runtime::BroadcastStatus::item, session::Change{origin, remotes}, 0};
  };
  const Recv lagged{runtime::BroadcastStatus::lagged, std::nullopt, 7};
  const Recv empty{runtime::BroadcastStatus::empty, std::nullopt, 0};
  constexpr bool L = false, R = true;
  struct Step {
    Recv got;
    std::vector<bool> remote;  // the changes it stands for
  };
  const Step steps[] = {
      {item(ChangeOrigin::local, 3), {L}},
      {item(ChangeOrigin::remote, 4), {R}},
      // Missed, then a local item with 4 remotes so far: all were local.
      {lagged, {}},
      {item(ChangeOrigin::local, 4), {L, L}},
      // Missed, then a remote item with 6 so far: #5 was among the missed.
      {lagged, {}},
      {item(ChangeOrigin::remote, 6), {R, R}},
      // Missed, then a remote item with 7: only the item is remote.
      {lagged, {}},
      {item(ChangeOrigin::remote, 7), {L, R}},
      {empty, {}},
      {item(ChangeOrigin::local, 7), {L}},
  };
  ChangeFeed feed(3);
  int at = 0;
  for (const Step& s : steps) {
    std::vector<bool> remote;
    feed.took(s.got, [&](bool r) { remote.push_back(r); });
    EXPECT_EQ(remote, s.remote) << "step " << at++;
  }
}

// A client that reads its events keeps its watch through a burst of changes
// bigger than its share of the outbox, even beside a connection with
// thousands of watches on one thread: a step takes a few changes of each
// watch, and the pump moves them on before the next.
TEST(ChangedFanoutShare, APromptReaderKeepsItsWatchThroughABurst) {
  runtime::Runtime one{1};
  session::WarmOptions options;
  options.client_id = 1;
  auto surface = session::WarmSession::create_detached("!room:example.org", "markdown", options);
  constexpr std::size_t SHARE = 64;
  constexpr std::size_t CHANGES = 600;
  constexpr std::uint64_t MANY = 2000;

  auto prompt_outbox = std::make_shared<EventOutbox>(SHARE);
  auto [prompt_tx, prompt_rx] = OutboundQueue::create(2 * CHANGES);
  runtime::spawn(one.executor(), EventOutbox::pump(prompt_outbox, std::move(prompt_tx)), "prompt pump").detach();
  prompt_outbox->open(1);
  auto prompt = std::make_shared<ChangedFanout>("h1", surface);
  prompt->join(std::make_shared<EventSink>(prompt_outbox, std::weak_ptr<Connection>(), 1), runtime::Nanos::zero());

  // The big connection: many watches whose events nobody reads (their share
  // takes them all).
  auto big_outbox = std::make_shared<EventOutbox>(CHANGES + 1);
  auto big = std::make_shared<ChangedFanout>("h1", surface);
  for (std::uint64_t sub = 1; sub <= MANY; ++sub) {
    big_outbox->open(sub);
    big->join(std::make_shared<EventSink>(big_outbox, std::weak_ptr<Connection>(), sub), runtime::Nanos::zero());
  }
  for (std::size_t i = 0; i < CHANGES; ++i) surface->announce_change(ChangeOrigin::local);
  runtime::TaskHandle big_task = runtime::spawn(one.executor(), ChangedFanout::run(big), "big fan-out");
  runtime::TaskHandle prompt_task = runtime::spawn(one.executor(), ChangedFanout::run(prompt), "prompt fan-out");

  std::size_t local = 0;
  const bool all = one.block_on([](OutboundQueue::Receiver& rx, std::size_t& local) -> Awaitable<bool> {
    while (local < CHANGES) {
      auto event = co_await runtime::with_timeout(std::chrono::seconds(60), rx.recv());
      if (!event || !*event) co_return false;
      if ((*event)->data.find(R"("origin":"local")") == std::string::npos) co_return false;
      ++local;
    }
    co_return true;
  }(prompt_rx, local));
  EXPECT_TRUE(all) << local << " events";
  EXPECT_FALSE(prompt->empty());
  big_task.abort();
  prompt_task.abort();
  one.shutdown();
}

// The watches of one fan-out each get their own events: every change once
// for each watch without settling, in the order of the changes, each watch's
// events carrying its own "sub"; a settling watch beside them one per burst;
// a watch that joins later none of the changes before it, one that leaves
// none after.
TEST_F(WatchTasks, EveryWatchOfAFanOutGetsItsOwnEventsInOrder) {
  constexpr std::uint64_t WATCHES = 300;  // several queue-fulls of the outbound queue
  std::shared_ptr<ChangedFanout> changes = fanout(runtime::Nanos::zero());
  for (std::uint64_t sub = 6; sub < 5 + WATCHES; ++sub) changes->join(sink_of(sub), runtime::Nanos::zero());
  const std::uint64_t settling = 5 + WATCHES;
  changes->join(sink_of(settling), 200ms);
  run(ChangedFanout::run(changes));

  const ChangeOrigin origins[] = {ChangeOrigin::local, ChangeOrigin::remote, ChangeOrigin::local};
  for (ChangeOrigin origin : origins) insert(0, "x", origin);
  std::vector<std::string> got = take(3 * WATCHES + 1);
  ASSERT_EQ(got.size(), 3 * WATCHES + 1);
  std::map<std::uint64_t, std::vector<std::string>> by_sub;
  for (const std::string& text : got) {
    auto event = json::parse(text).value();
    by_sub[event.find("sub")->as_u64().value()].push_back(*event.find_string("origin"));
  }
  ASSERT_EQ(by_sub.size(), WATCHES + 1);
  for (std::uint64_t sub = 5; sub < 5 + WATCHES; ++sub) {
    EXPECT_EQ(by_sub[sub], (std::vector<std::string>{"local", "remote", "local"})) << sub;
  }
  EXPECT_EQ(by_sub[settling], std::vector<std::string>{"remote"});

  changes->leave(5);
  changes->join(sink_of(1000), runtime::Nanos::zero());
  surface->announce_change(ChangeOrigin::remote);
  got = take(WATCHES + 1);  // the settling watch's burst included
  ASSERT_EQ(got.size(), WATCHES + 1);
  std::set<std::uint64_t> subs;
  for (const std::string& text : got) subs.insert(json::parse(text).value().find("sub")->as_u64().value());
  EXPECT_EQ(subs.count(5), 0u);
  EXPECT_EQ(subs.count(1000), 1u);
  EXPECT_EQ(subs.size(), WATCHES + 1);
  EXPECT_EQ(left_over(), std::vector<std::string>{});
}

TEST_F(WatchTasks, StatusReportsFlipsBetweenUpAndDownOnly) {
  struct Step {
    SessionStatus status;
    const char* event;  // "" for none
  };
  auto down = SessionStatus::down();
  auto live = SessionStatus::live();
  const Step steps[] = {
      {live, ""},        // live -> live
      {down, "down"},
      {SessionStatus::connecting(), ""},  // still down
      {down, ""},
      {live, "up"},
      {SessionStatus::ended(protocol::make_error(protocol::ErrorCode::unavailable, "the surface was released")), ""},
  };
  surface->publish_status(live);
  session::StatusWatch::Receiver status = surface->status_receiver();
  const bool up = status.get_and_update().is_live();
  runtime::TaskHandle task = run(run_status_watch(target(), std::move(status), up));
  for (const Step& step : steps) {
    if (step.status.is_live()) surface->mark_connected(false);
    if (step.status.kind == SessionStatus::Kind::down) {
      surface->mark_disconnected();
      // A write waiting for the service shows in "queued".
      surface->queue_upstream(protocol::Bytes{0, 2, 0}, true);
    }
    surface->publish_status(step.status);
    // An event where none is due would be taken at the next step instead
    // of that step's own.
    if (*step.event == '\0') continue;
    std::vector<std::string> got = take(1);
    ASSERT_EQ(got.size(), 1u);
    const std::string queued = std::to_string(surface->queued_writes());
    EXPECT_EQ(got[0], R"({"event":"surface.status","handle":"h1","queued":)" + queued + R"(,"state":")" + step.event +
                          R"(","sub":5})");
  }
  // Ended stops the task without an event.
  rt.block_on(task.join());
  EXPECT_EQ(left_over(), std::vector<std::string>{});
}

TEST_F(WatchTasks, StatusFromConnectingToDownSendsNothing) {
  session::StatusWatch::Receiver status = surface->status_receiver();
  run(run_status_watch(target(), std::move(status), false));
  surface->publish_status(SessionStatus::down());
  // An event for the down would be taken here instead of the up.
  surface->publish_status(SessionStatus::live());
  EXPECT_EQ(take(1), std::vector<std::string>{R"({"event":"surface.status","handle":"h1","queued":)" +
                                                std::to_string(surface->queued_writes()) +
                                                R"(,"state":"up","sub":5})"});
  EXPECT_EQ(left_over(), std::vector<std::string>{});
}

std::string mention(std::string_view line) {
  json::Object item;
  item.emplace("kind", json::Value("mention"));
  item.emplace("text", json::Value(line));
  item.emplace("where", json::Value("text"));
  return R"({"event":"surface.mention","handle":"h1","item":)" + json::write(json::Value(std::move(item))) + R"(,"sub":5})";
}

TEST_F(WatchTasks, MentionsInAddedLinesOnly) {
  insert(0, "old line for @agent\n");
  // The first scan, at start, finds nothing new: a mention of the old line
  // would be taken before the new ones.
  run(run_mentions_watch(target(), {"@agent", "bob"}, 20ms, surface->subscribe_changes()));

  const std::string text = "old line for @agent\n";
  insert(static_cast<std::uint32_t>(text.size()), "hi @Agent, look\r\nno mention here\nmail@agent\n@bob and @agent\n");
  EXPECT_EQ(take(2), (std::vector<std::string>{mention("hi @Agent, look"), mention("@bob and @agent")}));
  // A second copy of a line is new once.
  insert(0, "@bob and @agent\n");
  EXPECT_EQ(take(1), std::vector<std::string>{mention("@bob and @agent")});
  EXPECT_EQ(left_over(), std::vector<std::string>{});
}

TEST_F(WatchTasks, MentionsAreFoundByTheIntervalWithoutAnnouncedChanges) {
  auto insert_quietly = [&](std::string_view line) {
    session::DocWriteLock lock = surface->write_doc();
    auto root = lock.doc().get_text("markdown").value();
    auto txn = lock.doc().write_txn();
    root.insert(txn, 0, line);
  };
  run(run_mentions_watch(target(), {"agent"}, runtime::Nanos::zero(), surface->subscribe_changes()));
  // Found by the look at start or a later one; once it is, the look at start
  // is past, and only the interval can find the next line.
  insert_quietly("first @agent\n");
  EXPECT_EQ(take(1), std::vector<std::string>{mention("first @agent")});
  insert_quietly("quiet @agent\n");
  EXPECT_EQ(take(1), std::vector<std::string>{mention("quiet @agent")});
}

TEST_F(WatchTasks, MentionsAddedBeforeTheTaskFirstRunsAreReported) {
  // What the watch compares against is taken when it is made: a line typed
  // before the task gets a thread is new to it.
  Awaitable<void> watch = run_mentions_watch(target(), {"agent"}, 20ms, surface->subscribe_changes());
  insert(0, "early @agent\n");
  run(std::move(watch));
  EXPECT_EQ(take(1), std::vector<std::string>{mention("early @agent")});
}

void set_peer(session::WarmSession& surface, std::uint64_t client, std::uint64_t clock, std::string_view state) {
  protocol::Bytes message = protocol::encode_awareness_message(client, clock, json::parse(state).value());
  auto decoded = protocol::decode_sync_message(message).value();
  surface.merge_service_awareness(std::get<protocol::AwarenessMessage>(decoded).payload);
}

TEST_F(WatchTasks, PeersJoiningAndLeavingOnAStructuredSurface) {
  make("board", 64);
  set_peer(*surface, 40, 1, R"({"user":{"userId":"@old:x","name":"Old"}})");
  run(run_mentions_watch(target(), {"agent"}, 20ms, surface->subscribe_changes()));
  const std::string head = R"({"event":"surface.mention","handle":"h1","item":)";
  // The peer there when the watch was made is not news; one who came since
  // is, whether the look at start or a later one sees it.
  set_peer(*surface, 41, 1, R"({"user":{"userId":"@ann:x","name":"Ann"}})");
  EXPECT_EQ(take(1), std::vector<std::string>{head + R"({"kind":"peer_joined","name":"Ann","who":"@ann:x"},"sub":5})"});
  // Joined, then left, whether one look sees both or each its own.
  set_peer(*surface, 42, 1, R"({"user":{"color":"red"}})");
  set_peer(*surface, 40, 2, "null");
  surface->announce_change(ChangeOrigin::remote);
  EXPECT_EQ(take(2), (std::vector<std::string>{head + R"({"kind":"peer_joined","name":null,"who":""},"sub":5})",
                                               head + R"({"kind":"peer_left","name":"Old","who":"@old:x"},"sub":5})"}));
  EXPECT_EQ(left_over(), std::vector<std::string>{});
}

TEST_F(WatchTasks, ARefusedEventEndsTheWatch) {
  // One event may wait in the outbox, one in the outbound queue, which
  // nobody reads yet, and one with the pump waiting for room there.
  make("markdown", 1, 1);
  std::shared_ptr<ChangedFanout> changes = fanout(runtime::Nanos::zero());
  run(ChangedFanout::run(changes));
  // Changes until the watch has gone, however many that takes (the limit
  // only stops a hang).
  EXPECT_TRUE(runtime::testing::wait_until([&] {
    surface->announce_change(ChangeOrigin::local);
    return changes->empty();
  }));
  // Gone: a later change sends nothing.
  surface->announce_change(ChangeOrigin::local);
  const std::size_t sent = left_over().size();
  EXPECT_GE(sent, 1u);
  EXPECT_LE(sent, 3u);
}

// The settling of a burst of changes stepped by hand: no surface, no clock.
TEST(ChangeBurst, OneOriginPerBurstOnceQuietForTheSettleTime) {
  struct Step {
    int at_ms;
    enum { change_local, change_remote, look } what;
    std::optional<ChangeOrigin> settled;  // what a look answers
  };
  const Step steps[] = {
      {0, Step::look, std::nullopt},  // no burst yet
      {10, Step::change_local, std::nullopt},
      {50, Step::change_local, std::nullopt},
      {149, Step::look, std::nullopt},  // 99 ms after the last change
      {150, Step::look, ChangeOrigin::local},
      {151, Step::look, std::nullopt},  // answered once
      // One remote change makes the whole burst remote.
      {200, Step::change_local, std::nullopt},
      {220, Step::change_remote, std::nullopt},
      {240, Step::change_local, std::nullopt},
      {340, Step::look, ChangeOrigin::remote},
      // A new burst starts local again.
      {400, Step::change_local, std::nullopt},
      {500, Step::look, ChangeOrigin::local},
  };
  const runtime::TimePoint t0{};
  ChangeBurst burst(100ms);
  for (const Step& s : steps) {
    const runtime::TimePoint now = t0 + std::chrono::milliseconds(s.at_ms);
    if (s.what == Step::look) {
      EXPECT_EQ(burst.step(now), s.settled) << "at " << s.at_ms;
    } else {
      burst.changed(now, s.what == Step::change_remote);
      EXPECT_TRUE(burst.settling());
      EXPECT_EQ(burst.next(), now + 100ms) << "at " << s.at_ms;
    }
  }
  // Without a settle time a change settles at once.
  ChangeBurst at_once(0ms);
  at_once.changed(t0, false);
  EXPECT_EQ(at_once.step(t0), ChangeOrigin::local);
}

}  // namespace
}  // namespace qm::ipc
