// Subscriptions without a socket: the watch arguments, the op "watch" on a
// connection whose outbound queue the test reads (ids, records, refusals,
// "lagged"), the op "frames" refusals, and surface feeds that end with
// their surface.
#include <gtest/gtest.h>

#include "surface_ops_support.hpp"

#include <algorithm>
#include <set>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <thread>

#include "qm/ipc/relay/frames.hpp"
#include "qm/ipc/ops/handles.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ipc_server.hpp"
#include "qm/ipc/ops/watch.hpp"
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/runtime/runtime.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/runtime/testing/until.hpp"

namespace qm::ipc {
namespace {

using namespace std::chrono_literals;
using protocol::ErrorCode;
using runtime::Awaitable;

using testing::parse;

std::string error_text(const protocol::ErrorBody& body) { return json::write(protocol::error_body_to_json(body)); }

TEST(WatchArgs, EventsHandlesAndSettle) {
  const std::string bad_events = R"({"code":"invalid_op","message":"`events` is a non-empty subset of changed, mentions, status","retryable":false})";
  const std::string bad_handles = R"({"code":"invalid_op","message":"a mentions watch needs `handles`","retryable":false})";
  const std::string bad_settle = R"({"code":"invalid_op","message":"`settle` is 0 to 60 seconds","retryable":false})";
  const std::string bad_names =
      R"({"code":"invalid_op","message":"`handles` holds at most 64 names of at most 255 bytes","retryable":false})";
  const std::string name255(255, 'n');
  const std::string long_name = R"({"events":["mentions"],"handles":[")" + std::string(256, 'n') + R"("]})";
  const std::string longest_name = R"({"events":["mentions"],"handles":[")" + name255 + R"("]})";
  std::string many = R"({"events":["mentions"],"handles":["a")";
  for (int i = 1; i < 64; ++i) many += R"(,"a")";
  const std::string names64 = many + "]}";
  const std::string names65 = many + R"(,"a"]})";
  struct Case {
    const char* args;
    std::string error;  // empty: accepted
    const char* kinds = "";     // c, s, m in that order
    std::vector<std::string> names = {};
    long long settle_ns = 0;
  } cases[] = {
      {R"({"events":["status","status"]})", "", "s"},
      {R"({"events":["changed",3]})", "", "c"},
      {R"({"events":["mentions","changed","status"],"handles":["agent"]})", "", "csm", {"agent"}},
      {R"({"events":["mentions"],"handles":["agent",3,"@bob"]})", "", "m", {"agent", "@bob"}},
      {R"({"events":["changed"],"handles":"agent"})", "", "c"},
      {R"({"events":[]})", bad_events},
      {R"({"events":["Changed"]})", bad_events},
      {R"({"events":["changed","bogus"]})", bad_events},
      {R"({"events":[3]})", bad_events},
      {R"({"events":"changed"})", bad_events},
      {R"({})", bad_events},
      {R"({"events":["mentions"]})", bad_handles},
      {R"({"events":["mentions"],"handles":[3]})", bad_handles},
      {R"({"events":["mentions"],"handles":"agent"})", bad_handles},
      // Names are kept while the watch lives: bounded in number and length.
      {longest_name.c_str(), "", "m", {name255}},
      {long_name.c_str(), bad_names},
      {names64.c_str(), "", "m", std::vector<std::string>(64, "a")},
      {names65.c_str(), bad_names},
      {R"({"events":["changed"],"settle":60})", "", "c", {}, 60'000'000'000},
      {R"({"events":["changed"],"settle":0.25})", "", "c", {}, 250'000'000},
      {R"({"events":["changed"],"settle":1e-400})", "", "c", {}, 0},
      {R"({"events":["changed"],"settle":-0})", "", "c", {}, 0},
      {R"({"events":["changed"],"settle":60.5})", bad_settle},
      {R"({"events":["changed"],"settle":-1})", bad_settle},
      {R"({"events":["changed"],"settle":null})", bad_settle},
      {R"({"events":["changed"],"settle":"1"})", bad_settle},
      {R"({"events":["changed"],"settle":1e400})", bad_settle},
      // The checks run in order: events, then handles, then settle.
      {R"({"events":["mentions","x"],"settle":99})", bad_events},
      {R"({"events":["mentions"],"settle":99})", bad_handles},
  };
  for (const Case& c : cases) {
    auto got = read_watch_args(parse(c.args));
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(error_text(got.error()), c.error) << c.args;
      continue;
    }
    ASSERT_TRUE(got) << c.args << " " << error_text(got.error());
    std::string kinds;
    if (got->changed) kinds += 'c';
    if (got->status) kinds += 's';
    if (got->mentions) kinds += 'm';
    EXPECT_EQ(kinds, c.kinds) << c.args;
    EXPECT_EQ(got->names, c.names) << c.args;
    EXPECT_EQ(got->settle.count(), c.settle_ns) << c.args;
  }
}

// A protocol 2 connection without a socket: an IpcServer without a session
// manager, a Connection whose outbound queue the test reads, and detached
// warm sessions registered as handles.
class Subs : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  std::shared_ptr<IpcServer> server;
  OutboundQueue::Receiver outbound;
  std::shared_ptr<Connection> connection;

  void SetUp() override { start({}, 64); }
  void TearDown() override {
    connection.reset();
    rt.shutdown();
  }

  void start(ServerConfig config, std::size_t outbound_capacity) {
    server = make_ipc_server(std::move(config), nullptr, nullptr, rt.executor());
    auto [tx, rx] = OutboundQueue::create(outbound_capacity);
    outbound = std::move(rx);
    connection = std::make_shared<Connection>(server, std::move(tx));
  }

  std::shared_ptr<session::WarmSession> open(const std::string& name, const std::string& kind = "markdown") {
    session::WarmOptions options;
    options.client_id = 1;
    auto surface = session::WarmSession::create_detached("!room:example.org", kind, options);
    HandleEntry entry;
    entry.surface = surface;
    entry.holder = surface->hold();
    entry.open_post = std::make_shared<OpenPostCell>();
    op_state(*connection).handles.insert(name, std::move(entry));
    return surface;
  }

  protocol::Result<json::Value> watch(std::string_view args) { return watch_value(parse(args)); }
  // On a worker, as a request task of the connection runs it (the watch's
  // tasks start beside it).
  protocol::Result<json::Value> watch_value(json::Value args) {
    std::optional<protocol::Result<json::Value>> reply;
    auto task = runtime::spawn(rt.executor(), [&]() -> runtime::Awaitable<void> {
      reply.emplace(co_await op_watch(connection, std::move(args)));
    });
    rt.block_on(task.join());
    return std::move(*reply);
  }

  std::size_t sub_count() { return op_state(*connection).subs.size(); }

  // The handle and the task count of subscription `id`; none when absent.
  std::optional<std::pair<std::string, std::size_t>> sub_record(std::uint64_t id) {
    std::optional<std::pair<std::string, std::size_t>> out;
    op_state(*connection).subs.visit(id, [&](const Subscription& sub) { out.emplace(sub.handle, sub.tasks.size()); });
    return out;
  }

  // The next `count` texts of the outbound queue (the limit only stops a
  // hang).
  std::vector<std::string> take_texts(std::size_t count) {
    return rt.block_on([](OutboundQueue::Receiver& rx, std::size_t count) -> Awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      while (out.size() < count) {
        auto message = co_await runtime::with_timeout(std::chrono::minutes(1), rx.recv());
        if (!message || !*message) co_return out;
        out.push_back((*message)->data);
      }
      co_return out;
    }(outbound, count));
  }

  // Closes the connection as its teardown does and drops it: the texts its
  // outbound queue still delivers, up to its end (every sender gone, the
  // events sent by detached tasks included). Nothing can come after them,
  // so "nothing more" is a verdict that does not depend on waiting long
  // enough.
  std::vector<std::string> texts_to_end() {
    for (const runtime::TaskHandle& task : close_connection_state(*connection)) rt.block_on(task.join());
    connection.reset();
    return rt.block_on([](OutboundQueue::Receiver& rx) -> Awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      for (;;) {
        auto message = co_await runtime::with_timeout(std::chrono::minutes(1), rx.recv());
        if (!message) {
          ADD_FAILURE() << "the outbound queue did not end";
          co_return out;
        }
        if (!*message) co_return out;
        out.push_back((*message)->data);
      }
    }(outbound));
  }
};

TEST_F(Subs, IdsRecordsAndRefusals) {
  auto surface = open("h1");
  struct Case {
    const char* args;
    std::string reply;
  } cases[] = {
      {R"({"events":["changed"]})", R"({"sub":1})"},
      {R"({"events":[]})", R"({"code":"invalid_op","message":"`events` is a non-empty subset of changed, mentions, status","retryable":false})"},
      {R"({"handle":"h9","events":["changed"]})", R"({"code":"not_found","message":"no handle h9 on this connection","retryable":false})"},
      {R"({"handle":7,"events":["changed"]})", R"({"code":"invalid_op","message":"`handle` is required","retryable":false})"},
      // A refused watch takes no id.
      {R"({"events":["status","mentions","status","changed"],"handles":["agent"]})", R"({"sub":2})"},
  };
  for (const Case& c : cases) {
    json::Value args = parse(c.args);
    if (!args.find("handle")) args.as_object()->emplace("handle", json::Value("h1"));
    auto reply = watch_value(std::move(args));
    EXPECT_EQ(reply ? json::write(*reply) : error_text(reply.error()), c.reply) << c.args;
  }
  ASSERT_EQ(sub_count(), 2u);
  using Record = std::pair<std::string, std::size_t>;
  EXPECT_EQ(sub_record(1), Record("h1", 0u));  // the handle's changed fan-out only
  EXPECT_EQ(sub_record(2), Record("h1", 2u));  // status, mentions
}

TEST_F(Subs, AnEndedSurfaceRefusesWithItsOwnBody) {
  auto surface = open("h1");
  protocol::ErrorBody end = protocol::make_error(ErrorCode::refused, "no longer a member");
  end.close = 4403;
  surface->publish_status(session::SessionStatus::ended(end));
  auto reply = watch(R"({"handle":"h1","events":["changed"]})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(error_text(reply.error()), error_text(end));
  EXPECT_EQ(sub_count(), 0u);
  EXPECT_EQ(op_state(*connection).next_sub.load(), 1u);
}

TEST_F(Subs, EventsReachTheOutboundQueueAndClosingTheHandleEndsThem) {
  auto surface = open("h1");
  ASSERT_TRUE(watch(R"({"handle":"h1","events":["changed"]})"));
  ASSERT_TRUE(watch(R"({"handle":"h1","events":["status"]})"));
  surface->announce_change(session::ChangeOrigin::local);
  std::vector<std::string> texts = take_texts(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], R"({"event":"surface.changed","handle":"h1","origin":"local","sub":1,"sv":")" +
                          surface->document_fingerprint() + "\"}");

  ASSERT_TRUE(op_close(*connection, parse(R"({"handle":"h1"})")));
  texts = take_texts(2);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"event":"sub.ended","reason":"closed","sub":1})",
                                             R"({"event":"sub.ended","reason":"closed","sub":2})"}));
  EXPECT_EQ(sub_count(), 0u);
  // Its tasks are gone: later changes send nothing.
  surface->announce_change(session::ChangeOrigin::remote);
  EXPECT_EQ(texts_to_end(), std::vector<std::string>{});
}

TEST_F(Subs, ClosingBySubSendsNoEvent) {
  open("h1");
  ASSERT_TRUE(watch(R"({"handle":"h1","events":["changed"]})"));
  auto closed = op_close(*connection, parse(R"({"sub":1})"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(json::write(*closed), R"({"ok":true})");
  EXPECT_EQ(sub_count(), 0u);
  EXPECT_EQ(texts_to_end(), std::vector<std::string>{});
}

// One change on a surface watched many times over one connection: every
// watch's event goes through the connection's one outbound queue, drained by
// a writer on the same workers. When each subscription had a forwarder task
// waiting for room there and every freed slot woke every one of them,
// delivering the events cost time growing with the square of the watches:
// 8,000 watches took about 2 CPU-s; one wake-up per slot made it 0.2 to
// 0.6 CPU-s. With one task for the handle's changed watches and one pump for
// the connection's events it is a few hundredths (the figures are printed).
// The bound that holds on any machine is the counted one: the steps of
// waiting for room in the outbound queue, a few per event at most (it was
// thousands per event). Every watch gets its one event.
TEST_F(Subs, FanOutToManyWatchesOfOneConnectionIsLinear) {
  constexpr std::size_t WATCHES = 8000;
  start({}, 2 * 32 + 16);  // the default outbound capacity
  auto surface = open("h1");
  for (std::size_t i = 0; i < WATCHES; ++i) ASSERT_TRUE(watch(R"({"handle":"h1","events":["changed"]})"));
  auto cpu_now = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_before = cpu_now();
  const auto wall_before = std::chrono::steady_clock::now();
  surface->announce_change(session::ChangeOrigin::local);
  // The connection's writer: a task on the same workers as the pump,
  // taking one message at a time (as it would write each to the socket).
  auto received = std::make_shared<std::atomic<std::size_t>>(0);
  auto texts = std::make_shared<std::vector<std::string>>();
  auto writer = runtime::spawn(
      rt.executor(),
      [](OutboundQueue::Receiver& rx, std::shared_ptr<std::atomic<std::size_t>> n,
         std::shared_ptr<std::vector<std::string>> texts) -> Awaitable<void> {
        while (n->load() < WATCHES) {
          auto message = co_await rx.recv();
          if (!message) co_return;
          texts->push_back(std::move(message->data));
          n->fetch_add(1);
        }
      }(outbound, received, texts),
      "test writer");
  rt.block_on(writer.join());
  const double cpu = cpu_now() - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  std::fprintf(stderr, "one change to %zu watches: %.3f CPU-s, %.3f s\n", WATCHES, cpu, wall);
  EXPECT_EQ(received->load(), WATCHES);
  std::set<std::uint64_t> subs;
  for (const std::string& text : *texts) subs.insert(parse(text).find("sub")->as_u64().value());
  EXPECT_EQ(subs.size(), WATCHES);
  EXPECT_EQ(*subs.begin(), 1u);
  EXPECT_EQ(*subs.rbegin(), WATCHES);
  const std::uint64_t steps = outbound.send_wait_work();
  std::fprintf(stderr, "waiting for room: %.2f steps per event\n", static_cast<double>(steps) / WATCHES);
  EXPECT_LT(steps, 16 * WATCHES);
}

// A client that stops reading holds what its outbound queue holds: with
// replies of a 1 MiB document (about 1.8 MB of JSON each) the queue used to
// take 80 of them (144 MB); it now stops at its byte bound.
TEST(OutboundQueue, AClientThatStopsReadingHoldsBoundedBytes) {
  auto [tx, rx] = make_outbound_queue(2 * 32 + 16);
  const std::string reply(1'800'000, 'x');
  std::size_t held = 0;
  while (tx.try_send(OutMessage::text(reply)) == runtime::SendStatus::sent) held += reply.size();
  std::fprintf(stderr, "a stalled connection holds %.1f MB of replies\n", held / 1e6);
  EXPECT_LE(held, OUTBOUND_QUEUE_BYTES + reply.size());
  // A single message over the bound still goes out on an empty queue.
  while (rx.try_recv()) {
  }
  EXPECT_EQ(tx.try_send(OutMessage::binary(std::string(OUTBOUND_QUEUE_BYTES * 2, 'y'))), runtime::SendStatus::sent);
}

TEST_F(Subs, AFullEventQueueEndsTheSubscriptionOnceWithLagged) {
  // One event fits in the subscription's queue and one in the outbound
  // queue, which nobody reads yet.
  ServerConfig config;
  config.events_queue = 1;
  start(config, 1);
  auto surface = open("h1");
  ASSERT_TRUE(watch(R"({"handle":"h1","events":["changed"]})"));
  // Changes until the subscription has gone, however many that takes (the
  // limit only stops a hang).
  ASSERT_TRUE(runtime::testing::wait_until([&] {
    surface->announce_change(session::ChangeOrigin::local);
    return sub_count() == 0;
  }));
  // Ended: later changes send nothing.
  surface->announce_change(session::ChangeOrigin::local);
  std::vector<std::string> texts = texts_to_end();
  std::size_t ended = 0;
  for (const std::string& text : texts) {
    if (text.find("sub.ended") != std::string::npos) {
      ++ended;
      EXPECT_EQ(text, R"({"event":"sub.ended","reason":"lagged","sub":1})");
    }
  }
  EXPECT_EQ(ended, 1u);
  EXPECT_LE(texts.size(), 3u);  // at most the queued events and the ending
}

// One awareness message may bring as many new peers as a surface holds, or
// take them all away and bring as many others: however the events queue is
// set, a mentions watch whose client reads takes the whole burst, an event
// for each peer, and is not ended as lagged.
TEST_F(Subs, APresenceBurstWithinThePeerBoundKeepsAMentionsWatch) {
  // Clients `first`.. of one message, with their clock, each present as
  // "p<client>", or gone (a null state).
  auto peers = [](std::uint64_t first, std::size_t count, std::uint64_t clock, bool present, protocol::Bytes& out) {
    for (std::uint64_t client = first; client < first + count; ++client) {
      protocol::write_varuint(out, client);
      protocol::write_varuint(out, clock);
      const std::string state = present ? R"({"user":{"name":"p)" + std::to_string(client) + R"("}})" : "null";
      protocol::write_varuint(out, state.size());
      out.insert(out.end(), state.begin(), state.end());
    }
  };
  auto joined = [](std::uint64_t first, std::size_t count, std::string_view kind) {
    std::set<std::string> out;
    for (std::uint64_t client = first; client < first + count; ++client) {
      const std::string who = "p" + std::to_string(client);
      out.insert(R"({"event":"surface.mention","handle":"h1","item":{"kind":")" + std::string(kind) + R"(","name":")" +
                 who + R"(","who":")" + who + R"("},"sub":1})");
    }
    return out;
  };
  for (const std::size_t count : {std::size_t{100}, std::size_t{600}, session::MAX_PEER_STATES}) {
    SCOPED_TRACE(count);
    for (const std::size_t events_queue : {std::size_t{1}, std::size_t{512}}) {
      SCOPED_TRACE(events_queue);
      ServerConfig config;
      config.events_queue = events_queue;
      start(config, 64);
      auto surface = open("h1", "board");
      ASSERT_TRUE(watch(R"({"handle":"h1","events":["mentions"],"handles":["agent"]})"));
      protocol::Bytes come;
      protocol::write_varuint(come, count);
      peers(1, count, 1, true, come);
      surface->merge_service_awareness(come);
      surface->announce_change(session::ChangeOrigin::remote);
      std::vector<std::string> texts = take_texts(count);
      EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), joined(1, count, "peer_joined"));
      // All gone, and as many others come.
      protocol::Bytes turnover;
      protocol::write_varuint(turnover, 2 * count);
      peers(1, count, 2, false, turnover);
      peers(count + 1, count, 1, true, turnover);
      surface->merge_service_awareness(turnover);
      surface->announce_change(session::ChangeOrigin::remote);
      texts = take_texts(2 * count);
      std::set<std::string> expected = joined(1, count, "peer_left");
      expected.merge(joined(count + 1, count, "peer_joined"));
      EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), expected);
      EXPECT_EQ(sub_count(), 1u);
      for (const std::string& text : texts_to_end()) EXPECT_EQ(text.find("sub.ended"), std::string::npos) << text;
    }
  }
}

// A subscription that overflows while its watch is still being set up is
// ended once and leaves nothing behind: its record exists before any of its
// tasks runs, and tasks started for a record already gone are stopped.
TEST_F(Subs, AnEarlyLaggedEndingFindsTheRecord) {
  ServerConfig config;
  config.events_queue = 1;
  for (int round = 0; round < 20; ++round) {
    start(config, 1);
    auto surface = open("h1");
    std::atomic<bool> spamming{true};
    std::thread spam([&] {
      while (spamming) surface->announce_change(session::ChangeOrigin::remote);
    });
    auto reply = watch(R"({"handle":"h1","events":["changed","changed"]})");
    ASSERT_TRUE(reply);
    const bool ended_sub = runtime::testing::wait_until([&] { return sub_count() == 0; });
    spamming = false;
    spam.join();
    ASSERT_TRUE(ended_sub) << "round " << round;
    std::size_t ended = 0;
    for (const std::string& text : texts_to_end()) ended += text.find("sub.ended") != std::string::npos;
    EXPECT_EQ(ended, 1u) << "round " << round;
  }
}

TEST_F(Subs, FramesNeedsExactlyOneHandleNothingInFlightAndNoSubscription) {
  const std::string refused = R"({"code":"invalid_op","message":"frames needs exactly this one handle and nothing in flight","retryable":false})";
  auto frames = [&](std::string_view args) {
    auto state = op_frames(*connection, parse(args));
    return state ? std::string("ok") : error_text(state.error());
  };
  EXPECT_EQ(frames(R"({"handle":"h1"})"),
            R"({"code":"not_found","message":"no handle h1 on this connection","retryable":false})");
  open("h1");
  connection->inflight = 1;
  EXPECT_EQ(frames(R"({"handle":"h1"})"), refused);
  connection->inflight = 0;
  ASSERT_TRUE(watch(R"({"handle":"h1","events":["status"]})"));
  EXPECT_EQ(frames(R"({"handle":"h1"})"), refused);
  ASSERT_TRUE(op_close(*connection, parse(R"({"sub":1})")));
  open("h2");
  EXPECT_EQ(frames(R"({"handle":"h1"})"), refused);
  ASSERT_TRUE(op_close(*connection, parse(R"({"handle":"h2"})")));
  EXPECT_EQ(frames(R"({"handle":"h1"})"), "ok");
}

Awaitable<SurfaceFeed::Next> next_of(SurfaceFeed& feed) {
  for (;;) {
    co_await runtime::select(feed);
    SurfaceFeed::Next next = feed.try_next();
    if (next.step != SurfaceFeed::Step::nothing) co_return next;
  }
}

TEST(SurfaceFeed, DeliversThenEndsWhenTheSurfaceIsReleased) {
  runtime::Runtime rt(1);
  auto surface = session::WarmSession::create_detached("!r:x", "markdown");
  auto feed = SurfaceFeed::open(surface);
  ASSERT_TRUE(feed);
  EXPECT_EQ(surface->subscriber_count(), 1u);
  surface->fan_out(protocol::Bytes{1, 2, 3});
  SurfaceFeed::Next next = rt.block_on(next_of(*feed));
  ASSERT_EQ(next.step, SurfaceFeed::Step::item);
  EXPECT_EQ(*next.bytes, (protocol::Bytes{1, 2, 3}));
  surface->close_session();
  EXPECT_EQ(rt.block_on(next_of(*feed)).step, SurfaceFeed::Step::ended);
}

TEST(SurfaceFeed, ASurfaceAlreadyReleasedIsRefusedAndKeepsNoSubscriber) {
  auto surface = session::WarmSession::create_detached("!r:x", "markdown");
  surface->close_session();
  auto feed = SurfaceFeed::open(surface);
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().message, "the surface was released");
  EXPECT_EQ(surface->subscriber_count(), 0u);
}

// A subscriber added after the release removed the subscribers but before
// Ended was published would never hear from the surface again: the feed
// drops it once the status turns Ended, and its stream ends.
TEST(SurfaceFeed, ASubscriberAddedDuringTheReleaseStillEnds) {
  runtime::Runtime rt(1);
  auto surface = session::WarmSession::create_detached("!r:x", "markdown");
  auto feed = SurfaceFeed::open(surface);
  ASSERT_TRUE(feed);
  surface->fan_out(protocol::Bytes{9});
  // Only the publication, as the release's last step.
  surface->publish_status(session::SessionStatus::ended(protocol::make_error(ErrorCode::unavailable, "the surface was released")));
  SurfaceFeed::Next next = rt.block_on(next_of(*feed));
  ASSERT_EQ(next.step, SurfaceFeed::Step::item);  // what was queued still comes
  EXPECT_EQ(rt.block_on(next_of(*feed)).step, SurfaceFeed::Step::ended);
  EXPECT_EQ(surface->subscriber_count(), 0u);
}

}  // namespace
}  // namespace qm::ipc
