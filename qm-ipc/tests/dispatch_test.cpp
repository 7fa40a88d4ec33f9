// The request boundary: whatever a handler does, its request gets exactly one
// reply. A handler that throws (a bug, an allocation failure) is answered
// "internal" and the connection keeps serving the requests after it.
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "qm/ipc/ops/dispatch.hpp"
#include "qm/ipc/ops/document_lanes.hpp"
#include "qm/ipc/ops/op_table.hpp"
#include "qm/ipc/ops/edit.hpp"
#include "qm/ipc/ops/read.hpp"
#include "qm/ipc/ops/watch.hpp"
#include "qm/json/fill.hpp"
#include "qm/json/write.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/sync.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/testing/until.hpp"
#include "qm/runtime/timer.hpp"
#include "surface_ops_support.hpp"

namespace qm::ipc {
namespace {

using runtime::Awaitable;
using testing::parse;

Awaitable<OpOutcome> throws_logic_error(std::shared_ptr<Connection>, json::Value) {
  throw std::logic_error("a bug");
  co_return json::Value(nullptr);
}

Awaitable<OpOutcome> throws_bad_alloc(std::shared_ptr<Connection>, json::Value) {
  throw std::bad_alloc();
  co_return json::Value(nullptr);
}

Awaitable<OpOutcome> echoes_args(std::shared_ptr<Connection>, json::Value args) { co_return args; }

// Tells the test it runs, then waits until it is cancelled.
runtime::Notify* handler_started = nullptr;
Awaitable<OpOutcome> waits_for_ever(std::shared_ptr<Connection>, json::Value) {
  handler_started->notify_one();
  co_await runtime::sleep_for(std::chrono::hours(1));
  co_return json::Value(nullptr);
}

OpOutcome runner_throws_logic_error(Connection&, const json::Value&) { throw std::logic_error("a bug"); }
OpOutcome runner_throws_bad_alloc(Connection&, const json::Value&) { throw std::bad_alloc(); }
OpOutcome runner_echoes_args(Connection&, const json::Value& args) { return args; }
std::optional<OutMessage> writer_throws(Connection&, const json::Value&, const json::Value&) {
  throw std::logic_error("a bug");
}

class Dispatch : public testing::SurfaceOps {
 protected:
  // Runs one request through the boundary and returns the one message it
  // queued (and checks that it queued no other). Without a handler, the
  // request is handed over as the connection does (an op the table does
  // not know).
  std::string answer(std::string_view id, std::string_view op, OpHandler handler) {
    Request request{parse(id), std::string(op), parse(R"({"k":1})")};
    if (handler != nullptr) {
      rt.block_on(run_request(connection, std::move(request), handler));
    } else {
      connection->inflight.fetch_add(1);
      rt.block_on(hand_request(connection, std::move(request)));
      EXPECT_EQ(connection->inflight.load(), 0u);
    }
    auto message = outbound_rx.try_recv();
    EXPECT_TRUE(message.has_value());
    if (!message) return {};
    EXPECT_FALSE(outbound_rx.try_recv().has_value()) << "more than one reply";
    EXPECT_EQ(message->kind, OutMessage::Kind::text);
    return message->data;
  }
};

TEST_F(Dispatch, AThrowingHandlerIsAnsweredInternalAndTheConnectionGoesOn) {
  struct Case {
    std::string_view op;
    OpHandler handler;
  };
  const Case cases[] = {{"buggy", &throws_logic_error}, {"hungry", &throws_bad_alloc}};
  int id = 1;
  for (const Case& c : cases) {
    const std::string reply = answer(std::to_string(id), c.op, c.handler);
    EXPECT_EQ(reply, qm::fill(R"({"error":{"code":"internal","message":"the op {} failed inside the daemon",)"
                              R"("retryable":true},"id":{},"ok":false})",
                              c.op, id))
        << c.op;
    ++id;
    // The next request on the same connection is served as usual.
    EXPECT_EQ(answer(std::to_string(id), "echo", &echoes_args),
              R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{"k":1}})");
    ++id;
  }
}

// An op that never waits goes through the same boundary: a runner or reply
// writer that throws is answered "internal", and the next request is served.
TEST_F(Dispatch, AThrowingRunnerOrWriterIsAnsweredInternal) {
  const OpEntry entries[] = {
      {.name = "buggy", .runner = &runner_throws_logic_error},
      {.name = "hungry", .runner = &runner_throws_bad_alloc},
      {.name = "scribbling", .runner = &runner_echoes_args, .writes_reply = &writer_throws},
  };
  const OpEntry echo{.name = "echo", .runner = &runner_echoes_args};
  int id = 1;
  for (const OpEntry& entry : entries) {
    const Request request{parse(std::to_string(id)), std::string(entry.name), parse(R"({"k":1})")};
    EXPECT_EQ(answer_at_once(connection, request, &entry).data,
              qm::fill(R"({"error":{"code":"internal","message":"the op {} failed inside the daemon",)"
                       R"("retryable":true},"id":{},"ok":false})",
                       entry.name, id))
        << entry.name;
    ++id;
    const Request next{parse(std::to_string(id)), "echo", parse(R"({"k":1})")};
    EXPECT_EQ(answer_at_once(connection, next, &echo).data,
              R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{"k":1}})");
    ++id;
  }
}

// A request whose task is aborted while its handler waits (the daemon is
// stopping) ends there: the abort reaches the handler, and nothing is
// answered for it.
TEST_F(Dispatch, AnAbortedRequestEndsWithoutAReply) {
  runtime::Notify started;
  handler_started = &started;
  Request request{parse("1"), "slow", parse("{}")};
  runtime::TaskHandle task =
      runtime::spawn(rt.executor(), run_request(connection, std::move(request), &waits_for_ever));
  ASSERT_TRUE(rt.block_on(runtime::with_timeout(std::chrono::minutes(1), started.notified())));
  task.abort();
  const std::optional<runtime::TaskEnd> end = rt.block_on(runtime::with_timeout(std::chrono::minutes(1), task.join()));
  handler_started = nullptr;
  ASSERT_TRUE(end.has_value()) << "the abort did not reach the handler";
  EXPECT_EQ(*end, runtime::TaskEnd::aborted);
  EXPECT_FALSE(outbound_rx.try_recv().has_value());
}

TEST_F(Dispatch, AnUnknownOpIsRefusedAsUnsupported) {
  EXPECT_EQ(answer("7", "frobnicate", nullptr),
            R"({"error":{"code":"unsupported_op","message":"unknown op frobnicate","retryable":false},"id":7,"ok":false})");
  // A long name is echoed cut to 64 characters (here two-byte ones).
  std::string name;
  for (int i = 0; i < 100000; ++i) name += "\u00e9";
  std::string echoed;
  for (int i = 0; i < 64; ++i) echoed += "\u00e9";
  EXPECT_EQ(answer("8", name, nullptr), R"({"error":{"code":"unsupported_op","message":"unknown op )" + echoed +
                                            "\u2026" + R"(","retryable":false},"id":8,"ok":false})");
}

// Requests handed over as the connection does, on a worker (where the
// offload pool is reachable).
class HandOver : public testing::SurfaceOps {
 protected:
  explicit HandOver(unsigned workers = 1) : SurfaceOps({}, workers) {}

  // (The frame's size taken as the size of its args.) False when the hand
  // over did not return within a minute: the worker is stuck.
  bool hand(std::string_view id, std::string_view op, std::string_view args,
            std::shared_ptr<Connection> on = nullptr) {
    if (!on) on = connection;
    Request request{parse(id), std::string(op), parse(args), args.size()};
    on->inflight.fetch_add(1);
    auto task = runtime::spawn(rt.executor(), hand_request(on, std::move(request)));
    return rt.block_on(runtime::with_timeout(std::chrono::seconds(60), task.join())).has_value();
  }
  // The next reply queued (events passed over), waiting for it; a note when
  // none came within a minute.
  std::string next_reply() {
    return rt.block_on([](OutboundQueue::Receiver& rx) -> runtime::Awaitable<std::string> {
      runtime::Deadline limit(co_await boost::asio::this_coro::executor);
      limit.expires_after(std::chrono::minutes(1));
      for (;;) {
        if (co_await runtime::select(rx, limit) == 1 && !rx.ready()) co_return "(no reply within a minute)";
        std::optional<OutMessage> message = rx.try_recv();
        if (!message) co_return "(the queue ended)";
        if (message->data.rfind(R"({"event")", 0) != 0) co_return std::move(message->data);
      }
    }(outbound_rx));
  }
  void wait_until_answered() {
    rt.block_on([](std::shared_ptr<Connection> c) -> runtime::Awaitable<void> {
      while (c->inflight.load() > 0) co_await c->request_ended.notified();
    }(connection));
  }
  // A Doc whose encoded state is past the size that sends its work off the
  // workers.
  std::shared_ptr<session::WarmSession> open_large(const std::string& name, std::size_t outage_cap = 4) {
    auto surface = open(name, "markdown", outage_cap);
    const std::string chunk(session::LARGE_DOCUMENT_BYTES, 'a');
    EXPECT_TRUE(run_edit(*connection, parse(qm::fill(R"({"handle":"{}","ops":[{"op":"append","text":"{}"}]})",
                                                      name, chunk))));
    EXPECT_TRUE(surface->is_large());
    return surface;
  }
};

TEST_F(HandOver, ALongRequestOnALargeDocumentHoldsUpNeitherTheWorkerNorTheConnectionsOtherRequests) {
  auto large = open_large("h1");
  auto small = open("h2", "markdown");
  ASSERT_TRUE(run_edit(*connection, parse(R"({"handle":"h2","ops":[{"op":"append","text":"hi"}]})")));
  {
    // The large read waits for the document (held here) on the pool.
    session::DocWriteLock held = large->write_doc();
    hand("1", "read", R"({"handle":"h1","view":"text"})");
    hand("2", "read", R"({"handle":"h2","view":"text"})");
    hand("3", "hello", "{}");
    const std::string second = next_reply();
    EXPECT_NE(second.find(R"("id":2,"ok":true)"), std::string::npos) << second;
    EXPECT_NE(second.find(R"("value":"hi")"), std::string::npos) << second;
    EXPECT_NE(next_reply().find(R"("id":3,"ok":false)"), std::string::npos);
    EXPECT_FALSE(outbound_rx.try_recv().has_value());
    EXPECT_EQ(connection->inflight.load(), 1u);
  }
  const std::string first = next_reply();
  EXPECT_EQ(first.rfind(R"({"id":1,"ok":true,"result":{"sv":")", 0), 0u) << first.substr(0, 80);
  EXPECT_EQ(first.size(), session::LARGE_DOCUMENT_BYTES + 78);
  rt.block_on([](std::shared_ptr<Connection> c) -> runtime::Awaitable<void> {
    while (c->inflight.load() > 0) co_await c->request_ended.notified();
  }(connection));
}

// Short edits too, which run on the worker when nothing else of the
// connection waits on the document: behind a long read, they wait their turn.
TEST_F(HandOver, RequestsOnOneLargeDocumentKeepTheirOrder) {
  auto large = open_large("h1");
  {
    session::DocWriteLock held = large->write_doc();
    ASSERT_TRUE(hand("1", "read", R"({"handle":"h1","view":"text"})"));
    ASSERT_TRUE(hand("2", "edit", R"({"handle":"h1","ops":[{"op":"append","text":"!"}]})"));
    ASSERT_TRUE(hand("3", "read", R"({"handle":"h1","view":"text"})"));
    ASSERT_TRUE(hand("4", "edit", R"({"handle":"h1","ops":[{"op":"append","text":"?"}]})"));
    EXPECT_FALSE(outbound_rx.try_recv().has_value());
  }
  const std::string before = next_reply();
  EXPECT_EQ(before.rfind(R"({"id":1,"ok":true)", 0), 0u);
  EXPECT_NE(before.find(R"(aaa",)"), std::string::npos) << before.substr(before.size() - 80);
  EXPECT_NE(next_reply().find(R"("id":2,"ok":true)"), std::string::npos);
  const std::string read = next_reply();
  EXPECT_EQ(read.rfind(R"({"id":3,"ok":true)", 0), 0u);
  EXPECT_NE(read.find(R"(aaa!",)"), std::string::npos) << read.substr(read.size() - 80);
  EXPECT_NE(next_reply().find(R"("id":4,"ok":true)"), std::string::npos);
  // The lane ran dry and closed.
  wait_until_answered();
  EXPECT_TRUE(op_state(*connection).lanes.lock()->lanes.empty());
}

// A request that ends a handle or a subscription waits for the requests on
// its document sent before it, as it does on a small document: the read or
// edit is served, not refused for a handle closed meanwhile, and the close
// is answered after it.
TEST_F(HandOver, AnOpThatEndsAHandleOrASubscriptionTakesEffectAfterTheRequestsBeforeIt) {
  struct Case {
    std::string_view op;
    std::string_view args;  // {} stands for the handle
    bool by_sub;
  };
  const Case cases[] = {
      {"read", R"({"handle":"{}","view":"text"})", false},
      {"edit", R"({"handle":"{}","ops":[{"op":"replace","old":"a","new":"b"}]})", false},
      {"read", R"({"handle":"{}","view":"text"})", true},
      {"edit", R"({"handle":"{}","ops":[{"op":"replace","old":"a","new":"b"}]})", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = qm::fill("h{}", ++n);
    SCOPED_TRACE(qm::fill("{} then close by {}", c.op, c.by_sub ? "sub" : "handle"));
    auto large = open_large(name);
    std::string close_args = qm::fill(R"({"handle":"{}"})", name);
    if (c.by_sub) {
      std::optional<protocol::Result<json::Value>> sub;
      auto task = runtime::spawn(rt.executor(), [&]() -> runtime::Awaitable<void> {
        sub.emplace(co_await op_watch(connection, parse(qm::fill(R"({"handle":"{}","events":["changed"]})", name))));
      });
      rt.block_on(task.join());
      ASSERT_TRUE(*sub);
      const json::Value* id = (*sub)->find("sub");
      ASSERT_NE(id, nullptr);
      close_args = qm::fill(R"({"sub":{}})", json::write(*id));
    }
    {
      session::DocWriteLock held = large->write_doc();
      hand("1", c.op, qm::fill(c.args, name));
      hand("2", "close", close_args);
      EXPECT_FALSE(outbound_rx.try_recv().has_value()) << "the close was answered before the request sent first";
    }
    const std::string first = next_reply();
    EXPECT_EQ(first.rfind(R"({"id":1,"ok":true)", 0), 0u) << first.substr(0, 120);
    EXPECT_EQ(next_reply(), R"({"id":2,"ok":true,"result":{"ok":true}})");
    wait_until_answered();
  }
}

TEST_F(HandOver, AReplyIsBuiltOnlyWhenTheOutboundQueueHasRoom) {
  auto large = open_large("h1");
  // A client that reads nothing: its queue is full.
  while (!outbound_rx.full()) ASSERT_TRUE(rt.block_on(connection->send(OutMessage::text(R"({"event":"filler"})"))));
  hand("1", "read", R"({"handle":"h1","view":"text"})");
  // Not built yet: an edit made now is in the reply built once the client
  // reads again.
  ASSERT_TRUE(run_edit(*connection, parse(R"({"handle":"h1","ops":[{"op":"append","text":"?"}]})")));
  ASSERT_TRUE(outbound_rx.try_recv().has_value());
  const std::string read = next_reply();
  EXPECT_EQ(read.rfind(R"({"id":1,"ok":true)", 0), 0u) << read.substr(0, 80);
  EXPECT_NE(read.find(R"(aaa?",)"), std::string::npos) << read.substr(read.size() - 80);
  wait_until_answered();
}

// With a pool of two threads, so that one may wait on a document while the
// other works.
class HandOverOnTwoThreads : public HandOver {
 protected:
  HandOverOnTwoThreads() : HandOver(2) {}
};

TEST_F(HandOverOnTwoThreads, ALongRequestOnOneLargeDocumentHoldsUpNoneOnAnother) {
  auto first = open_large("h1");
  auto second = open_large("h2");
  {
    session::DocWriteLock held = first->write_doc();
    hand("1", "read", R"({"handle":"h1","view":"text"})");
    hand("2", "edit", R"({"handle":"h2","ops":[{"op":"append","text":"!"}]})");
    hand("3", "read", R"({"handle":"h2","view":"text"})");
    // Served while the first document is still held.
    EXPECT_NE(next_reply().find(R"("id":2,"ok":true)"), std::string::npos);
    const std::string read = next_reply();
    EXPECT_EQ(read.rfind(R"({"id":3,"ok":true)", 0), 0u) << read.substr(0, 80);
    EXPECT_NE(read.find(R"(aaa!",)"), std::string::npos) << read.substr(read.size() - 80);
  }
  EXPECT_EQ(next_reply().rfind(R"({"id":1,"ok":true)", 0), 0u);
  wait_until_answered();
}

// On a large document, a request goes to the pool by the size of its own
// work: an edit that only appends a little runs at once on the worker
// (answered before the hand-over returns), unless long work on the
// document goes on; a whole-text read, an insert (it may split a long piece
// of the text), a replace (it searches the text) or a large append goes to
// the document's lane, and waits there while the document is held.
TEST_F(HandOver, OnALargeDocumentOnlyLongWorkGoesToThePool) {
  struct Case {
    std::string_view what;
    std::string_view op;
    std::string args;
    bool at_once;
    bool long_work_elsewhere = false;
  };
  const std::string big_append(20 * 1024, 'b');
  const Case cases[] = {
      {"an append", "edit", R"({"handle":"h1","ops":[{"op":"append","text":"x"}]})", true},
      {"appends", "edit", R"({"handle":"h1","ops":[{"op":"append","text":"x"},{"op":"append","text":"y"}]})",
       true},
      {"an append during long work", "edit", R"({"handle":"h1","ops":[{"op":"append","text":"x"}]})", false,
       true},
      {"a large append", "edit", qm::fill(R"({"handle":"h1","ops":[{"op":"append","text":"{}"}]})", big_append),
       false},
      {"an insert", "edit", R"({"handle":"h1","ops":[{"op":"insert","index":5,"text":"x"}]})", false},
      {"an append and a replace", "edit",
       R"({"handle":"h1","ops":[{"op":"append","text":"x"},{"op":"replace","old":"a","new":"b"}]})", false},
      {"a whole-text read", "read", R"({"handle":"h1","view":"text"})", false},
  };
  auto large = open_large("h1", 64);
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string request_id = std::to_string(++id);
    std::optional<session::WarmSession::LongWork> elsewhere;
    if (c.long_work_elsewhere) elsewhere.emplace(*large);
    if (c.at_once) {
      ASSERT_TRUE(hand(request_id, c.op, c.args));
      std::optional<OutMessage> reply = outbound_rx.try_recv();
      ASSERT_TRUE(reply.has_value()) << "not answered at once";
      EXPECT_EQ(reply->data.rfind(qm::fill(R"({{"id":{},"ok":true)", request_id), 0), 0u) << reply->data;
    } else {
      {
        session::DocWriteLock held = large->write_doc();
        ASSERT_TRUE(hand(request_id, c.op, c.args)) << "the worker waited for the document";
        EXPECT_FALSE(outbound_rx.try_recv().has_value());
      }
      const std::string reply = next_reply();
      EXPECT_EQ(reply.rfind(qm::fill(R"({{"id":{},"ok":true)", request_id), 0), 0u) << reply.substr(0, 80);
    }
    wait_until_answered();
  }
}

// Where a request's work goes on a large document, by what it costs there:
// the routing of one request decided without sockets or threads, on a Doc
// whose text is a long piece of 200,000 characters, one inserted
// character, and a piece of 62,144 (shorter than what a batch may cut on a
// worker). An insert is short where the lookup from the search markers is
// short and it cuts no long piece: at a piece's edge, inside a piece
// within the bound; the inserts before it in the batch count, since they
// move its place in the text as it is now. A read of a view that reads
// nothing of the document, and a presence without a caret or stage
// command, are short; the rest of the reads, a caret, and whatever the
// document's holder keeps it from looking at, are long.
TEST_F(HandOver, OnALargeDocumentARequestIsLongByTheWorkItDoesThere) {
  struct Case {
    std::string_view what;
    std::string_view op;
    std::string_view args;  // {} stands for the handle
    bool long_work;
  };
  const Case cases[] = {
      {"an insert at the start of the long piece", "edit", R"({"handle":"{}","ops":[{"op":"insert","index":0,"text":"x"}]})", false},
      {"an insert at the inserted character", "edit", R"({"handle":"{}","ops":[{"op":"insert","index":200000,"text":"x"}]})", false},
      {"an insert after it", "edit", R"({"handle":"{}","ops":[{"op":"insert","index":200001,"text":"x"}]})", false},
      {"an insert inside the shorter piece", "edit", R"({"handle":"{}","ops":[{"op":"insert","index":230000,"text":"x"}]})", false},
      {"an insert at the end", "edit", R"({"handle":"{}","ops":[{"op":"insert","index":262145,"text":"x"}]})", false},
      {"inserts and an append", "edit",
       R"({"handle":"{}","ops":[{"op":"insert","index":0,"text":"ab"},{"op":"append","text":"c"},{"op":"insert","index":200003,"text":"x"}]})",
       false},
      {"an insert inside the long piece", "edit", R"({"handle":"{}","ops":[{"op":"insert","index":100000,"text":"x"}]})", true},
      {"an insert that the one before it moves into the long piece", "edit",
       R"({"handle":"{}","ops":[{"op":"insert","index":0,"text":"abcdef"},{"op":"insert","index":200003,"text":"x"}]})",
       true},
      {"inserts that together cut more than the bound", "edit",
       R"({"handle":"{}","ops":[{"op":"insert","index":230000,"text":"x"},{"op":"insert","index":240000,"text":"y"},{"op":"insert","index":250000,"text":"z"}]})",
       true},
      {"an insert past the end", "edit", R"({"handle":"{}","ops":[{"op":"insert","index":262146,"text":"x"}]})", true},
      {"an insert and a replace", "edit",
       R"({"handle":"{}","ops":[{"op":"insert","index":0,"text":"x"},{"op":"replace","old":"a","new":"b"}]})", true},
      {"a read of the peers", "read", R"({"handle":"{}","view":"peers"})", false},
      {"a read of a view the kind refuses", "read", R"({"handle":"{}","view":"sheet"})", false},
      {"a read without a view", "read", R"({"handle":"{}"})", false},
      {"a read of the text", "read", R"({"handle":"{}","view":"text"})", true},
      {"a read of the outline", "read", R"({"handle":"{}","view":"outline"})", true},
      {"a presence", "present", R"({"handle":"{}","presence":{"name":"a"},"leave":true})", false},
      {"a caret", "present", R"({"handle":"{}","cursor":{"index":3}})", true},
      {"a stage command", "present", R"({"handle":"{}","stage":{"op":"clear"}})", true},
      {"a comment", "comment", R"({"handle":"{}","text":"hi"})", true},
  };
  auto surface = open_large("h1", 64);
  ASSERT_TRUE(run_edit(*connection, parse(R"({"handle":"h1","ops":[{"op":"insert","index":200000,"text":"X"}]})")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string args(c.args);
    args.replace(args.find("{}"), 2, "h1");
    const Request request{parse("1"), std::string(c.op), parse(args), args.size()};
    const OpEntry* entry = find_op(c.op);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(work_is_long(*surface, request, *entry), c.long_work);
    if (c.long_work) continue;
    // Not looked at while a write holds the document: an edit's or a
    // read's reply would wait for it to work out the fingerprint.
    session::DocWriteLock held = surface->write_doc();
    EXPECT_EQ(work_is_long(*surface, request, *entry), c.op == "edit" || c.op == "read");
  }
  // Answered at once on the worker: an insert in the shorter piece.
  ASSERT_TRUE(hand("1", "edit", R"({"handle":"h1","ops":[{"op":"insert","index":230000,"text":"x"}]})"));
  std::optional<OutMessage> reply = outbound_rx.try_recv();
  ASSERT_TRUE(reply.has_value()) << "not answered at once";
  EXPECT_EQ(reply->data.rfind(R"({"id":1,"ok":true)", 0), 0u) << reply->data;
  wait_until_answered();
}

// A text that another replica changed keeps no search marker: an append
// walks every piece to the end, and an insert every piece from the start or
// from the nearest marker; far from both, the write goes to the pool, and
// there it leaves a marker that the next write nearby starts from.
TEST_F(HandOver, OnALargeDocumentAWriteFarFromEveryMarkerIsLong) {
  auto surface = open_large("h1", 64);
  // (A first insert: the text counts characters at its markers from now on.)
  ASSERT_TRUE(run_edit(*connection, parse(R"({"handle":"h1","ops":[{"op":"insert","index":0,"text":"y"}]})")));
  {
    // 5,000 pieces of one character at the text's start, from another
    // replica (each inserted before the one before it: none merge).
    ycrdt::Doc other(ycrdt::DocOptions{.client_id = 2});
    ASSERT_TRUE(other.apply_update(surface->encode_diff({})));
    ycrdt::TextRef text = other.get_text("markdown").value();
    for (int i = 0; i < 5000; ++i) {
      ycrdt::WriteTxn txn = other.write_txn();
      text.insert(txn, 0, "b");
    }
    ASSERT_TRUE(surface->apply_update(other.encode_state_as_update(surface->encode_state_vector()).value()));
  }
  struct Step {
    std::string_view what;
    std::string_view args;
    bool long_work;
    bool run = false;  // applied afterwards, on this thread
  };
  const Step steps[] = {
      {"an insert near the start", R"({"handle":"h1","ops":[{"op":"insert","index":10,"text":"x"}]})", false},
      {"an append", R"({"handle":"h1","ops":[{"op":"append","text":"x"}]})", true, true},
      {"an append after it", R"({"handle":"h1","ops":[{"op":"append","text":"x"}]})", false},
      {"an insert 4,500 pieces before the end's marker", R"({"handle":"h1","ops":[{"op":"insert","index":500,"text":"x"}]})",
       true, true},
      {"an insert near it after it", R"({"handle":"h1","ops":[{"op":"insert","index":510,"text":"x"}]})", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Request request{parse("1"), "edit", parse(step.args), step.args.size()};
    EXPECT_EQ(work_is_long(*surface, request, *find_op("edit")), step.long_work);
    if (step.run) {
      ASSERT_TRUE(run_edit(*connection, request.args));
    }
  }
}

// An edit whose idempotency key another run holds (a long batch on the pool,
// held here by the test) waits for it in its document's lane: the worker
// answers the connection's requests on other documents meanwhile, a later
// read of the same document waits behind the edit and sees it, and the
// edit runs once the key is free, as the replay of the first run when that
// run stored its reply.
TEST_F(HandOver, AKeyedEditWaitsForItsKeyWithoutHoldingTheWorker) {
  auto surface = open("h1", "markdown");
  open("h2", "markdown");
  const IdemKey key{surface->room(), surface->kind(), "k"};
  const std::string edit = R"({"handle":"h1","idem":"k","ops":[{"op":"append","text":"x"}]})";
  for (bool first_stored : {false, true}) {
    SCOPED_TRACE(first_stored ? "the first run stored its reply" : "the first run stored nothing");
    std::optional<IdemCache::Turn> elsewhere(op_state(*server).idem.take_turn(key));
    ASSERT_TRUE(hand("1", "edit", edit));
    ASSERT_TRUE(hand("2", "read", R"({"handle":"h2","view":"text"})"));
    ASSERT_TRUE(hand("3", "read", R"({"handle":"h1","view":"text"})"));
    const std::string other = next_reply();
    EXPECT_EQ(other.rfind(R"({"id":2,"ok":true)", 0), 0u) << other;
    EXPECT_FALSE(outbound_rx.try_recv().has_value()) << "a request overtook the edit sent before it";
    EXPECT_EQ(surface->read_surface_text().value(), first_stored ? "x" : "");
    EXPECT_EQ(op_state(*server).idem.turns_taken(key), 2u);
    elsewhere.reset();
    const std::string edited = next_reply();
    EXPECT_EQ(edited.rfind(R"({"id":1,"ok":true)", 0), 0u) << edited;
    // The first round applies the batch; the second finds it stored.
    EXPECT_EQ(edited.find(R"("replayed":true)") != std::string::npos, first_stored) << edited;
    const std::string read = next_reply();
    EXPECT_EQ(read.rfind(R"({"id":3,"ok":true)", 0), 0u) << read;
    EXPECT_NE(read.find(R"("value":"x")"), std::string::npos) << read;
    wait_until_answered();
    EXPECT_EQ(op_state(*server).idem.turns_taken(key), 0u);
  }
}

// A large request on a small document (an append of more than 256 KiB)
// goes to the pool like a request on a large document; while it is there,
// a small request on that document from another connection goes there too,
// instead of waiting for the document on the worker.
TEST_F(HandOver, ALargeRequestOnASmallDocumentHoldsUpNoWorker) {
  auto surface = open("h1", "markdown");
  auto [tx, rx] = OutboundQueue::create(64);
  auto other = std::make_shared<Connection>(server, std::move(tx));
  open("h2", "markdown", 4, other.get(), surface);
  ASSERT_FALSE(surface->is_large());
  const std::string chunk(session::LARGE_DOCUMENT_BYTES, 'a');
  {
    // The append waits for the document (held here) on the pool.
    session::DocWriteLock held = surface->write_doc();
    ASSERT_TRUE(hand("1", "edit", qm::fill(R"({"handle":"h1","ops":[{"op":"append","text":"{}"}]})", chunk)));
    EXPECT_TRUE(surface->has_long_work());
    ASSERT_TRUE(hand("2", "read", R"({"handle":"h2","view":"text"})", other));
    EXPECT_FALSE(outbound_rx.try_recv().has_value());
    EXPECT_FALSE(rx.try_recv().has_value());
  }
  EXPECT_NE(next_reply().find(R"("id":1,"ok":true)"), std::string::npos);
  auto read = rt.block_on(rx.recv());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->data.rfind(R"({"id":2,"ok":true)", 0), 0u);
  EXPECT_FALSE(surface->has_long_work());
}

// Work that reads several documents on the pool (the decide's room digest)
// counts as long work on the large ones while it runs, so that a short edit
// there from another connection goes to the pool instead of waiting on the
// worker for the reads; nothing stays counted after it.
TEST_F(HandOver, ReadingSeveralDocumentsOnThePoolCountsAsLongWorkOnTheLargeOnes) {
  auto large = open_large("h1");
  auto small = open("h2", "markdown");
  struct Seen {
    bool large = false;
    bool small = true;
  };
  const Seen seen = rt.block_on(session::offload_reading({large, small}, [&] {
    return Seen{large->has_long_work(), small->has_long_work()};
  }));
  EXPECT_TRUE(seen.large);
  EXPECT_FALSE(seen.small);
  EXPECT_FALSE(large->has_long_work());
  runtime::TaskHandle reading;
  {
    // While the reads wait for the large document (held here), a short edit
    // of it goes to the pool.
    session::DocWriteLock held = large->write_doc();
    reading = runtime::spawn(rt.executor(), [](std::shared_ptr<session::WarmSession> s) -> Awaitable<void> {
      std::vector<std::shared_ptr<session::WarmSession>> sessions(1, s);
      co_await session::offload_reading(std::move(sessions), [&] { return s->read_doc().doc().state_vector().size(); });
    }(large));
    ASSERT_TRUE(runtime::testing::wait_until([&] { return large->has_long_work(); }));
    ASSERT_TRUE(hand("1", "edit", R"({"handle":"h1","ops":[{"op":"append","text":"!"}]})"))
        << "the worker waited for the document";
    EXPECT_FALSE(outbound_rx.try_recv().has_value());
  }
  EXPECT_NE(next_reply().find(R"("id":1,"ok":true)"), std::string::npos);
  rt.block_on(reading.join());
  wait_until_answered();
  EXPECT_FALSE(large->has_long_work());
}

// A large request waits in its document's lane for room in its client's
// outbound queue (the client reads nothing) when the client's connection
// ends: its handle goes, and nothing else holds the document. The request
// still counts as use of the document (a full cap does not evict it) and
// holds it until the request ends, whether room comes back or the writer
// goes; only then is the session freed.
TEST_F(HandOver, ALargeRequestWaitingInALaneHoldsItsDocumentUntilItEnds) {
  const std::string chunk(session::LARGE_DOCUMENT_BYTES, 'a');
  for (const bool room_comes_back : {true, false}) {
    SCOPED_TRACE(room_comes_back ? "room comes back" : "the writer goes");
    auto [tx, rx] = OutboundQueue::create(1);
    auto client = std::make_shared<Connection>(server, std::move(tx));
    // Watched through its status, which ends with the session; no weak
    // owner keeps its memory from going back to the heap.
    session::StatusWatch::Receiver status;
    const session::WarmSession* document = nullptr;
    {
      std::shared_ptr<session::WarmSession> surface = open("x", "markdown", 4, client.get());
      status = surface->status_receiver();
      document = surface.get();
    }
    ASSERT_TRUE(rt.block_on(client->send(OutMessage::text("unread"))));
    ASSERT_TRUE(hand("1", "edit", qm::fill(R"({"handle":"x","ops":[{"op":"append","text":"{}"}]})", chunk), client));
    (void)close_connection_state(*client);
    EXPECT_FALSE(status.sender_gone()) << "freed while a request on it waits";
    if (!status.sender_gone()) {
      EXPECT_EQ(document->holders(), 0u);
      EXPECT_TRUE(document->is_in_use());
    }
    if (room_comes_back) {
      ASSERT_TRUE(rx.try_recv().has_value());
    } else {
      rx = OutboundQueue::Receiver();
    }
    // The session goes once the request has ended.
    auto until_gone = [](session::StatusWatch::Receiver& r) -> runtime::Awaitable<void> {
      while (co_await r.changed()) {
      }
    };
    const bool gone = rt.block_on(runtime::with_timeout(std::chrono::seconds(60), until_gone(status)));
    EXPECT_TRUE(gone) << "the session outlived its request by a minute";
    EXPECT_EQ(client->inflight.load(), 0u);
    if (room_comes_back) {
      std::optional<OutMessage> reply = rx.try_recv();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->data.rfind(R"({"error":)", 0), 0u) << reply->data.substr(0, 120);
    }
  }
}

}  // namespace
}  // namespace qm::ipc
