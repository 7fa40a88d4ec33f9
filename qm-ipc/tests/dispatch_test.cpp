// The request boundary: whatever a handler does, its request gets exactly one
// reply. A handler that throws (a bug, an allocation failure) is answered
// "internal" and the connection keeps serving the requests after it.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "qm/ipc/ops/dispatch.hpp"
#include "qm/ipc/ops/read.hpp"
#include "qm/json/fill.hpp"
#include "qm/runtime/task.hpp"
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

class Dispatch : public testing::SurfaceOps {
 protected:
  // Runs one request through the boundary and returns the one message it
  // queued (and checks that it queued no other).
  std::string answer(std::string_view id, std::string_view op, OpHandler handler) {
    Request request{parse(id), std::string(op), parse(R"({"k":1})")};
    rt.block_on(run_request(connection, std::move(request), handler));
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
  // The next reply queued, waiting for it.
  std::string next_reply() {
    auto message = rt.block_on(outbound_rx.recv());
    return message ? message->data : std::string();
  }
  // A Doc whose encoded state is past the size that sends its work off the
  // workers.
  std::shared_ptr<session::WarmSession> open_large(const std::string& name) {
    auto surface = open(name, "markdown");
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

TEST_F(HandOver, RequestsOnOneLargeDocumentKeepTheirOrder) {
  auto large = open_large("h1");
  {
    session::DocWriteLock held = large->write_doc();
    hand("1", "edit", R"({"handle":"h1","ops":[{"op":"append","text":"!"}]})");
    hand("2", "read", R"({"handle":"h1","view":"text"})");
    hand("3", "edit", R"({"handle":"h1","ops":[{"op":"append","text":"?"}]})");
    EXPECT_FALSE(outbound_rx.try_recv().has_value());
  }
  EXPECT_NE(next_reply().find(R"("id":1,"ok":true)"), std::string::npos);
  const std::string read = next_reply();
  EXPECT_EQ(read.rfind(R"({"id":2,"ok":true)", 0), 0u);
  EXPECT_NE(read.find(R"(aaa!",)"), std::string::npos) << read.substr(read.size() - 80);
  EXPECT_NE(next_reply().find(R"("id":3,"ok":true)"), std::string::npos);
  // Nothing of this connection is left on the pool.
  EXPECT_TRUE(op_state(*connection).offloaded.lock()->surfaces.empty());
}

// An edit whose idempotency key another run holds (a long batch on the pool,
// held here by the test) waits for it in a task of its own: the worker
// answers the connection's next request meanwhile, and the waiting edit
// then runs once the key is free, as the replay of the first run when that
// run stored its reply.
TEST_F(HandOver, AKeyedEditWaitsForItsKeyWithoutHoldingTheWorker) {
  auto surface = open("h1", "markdown");
  const IdemKey key{surface->room(), surface->kind(), "k"};
  const std::string edit = R"({"handle":"h1","idem":"k","ops":[{"op":"append","text":"x"}]})";
  for (bool first_stored : {false, true}) {
    std::optional<IdemCache::Turn> elsewhere(op_state(*server).idem.take_turn(key));
    hand("1", "edit", edit);
    hand("2", "read", R"({"handle":"h1","view":"text"})");
    const std::string read = next_reply();
    EXPECT_EQ(read.rfind(R"({"id":2,"ok":true)", 0), 0u) << read;
    EXPECT_EQ(surface->read_surface_text().value(), first_stored ? "x" : "");
    EXPECT_EQ(op_state(*server).idem.turns_taken(key), 2u);
    elsewhere.reset();
    const std::string edited = next_reply();
    EXPECT_EQ(edited.rfind(R"({"id":1,"ok":true)", 0), 0u) << edited;
    // The first round applies the batch; the second finds it stored.
    EXPECT_EQ(edited.find(R"("replayed":true)") != std::string::npos, first_stored) << edited;
    EXPECT_EQ(surface->read_surface_text().value(), "x");
    rt.block_on([](std::shared_ptr<Connection> c) -> runtime::Awaitable<void> {
      while (c->inflight.load() > 0) co_await c->request_ended.notified();
    }(connection));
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

}  // namespace
}  // namespace qm::ipc
