// The request boundary: whatever a handler does, its request gets exactly one
// reply. A handler that throws (a bug, an allocation failure) is answered
// "internal" and the connection keeps serving the requests after it.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "qm/ipc/ops/dispatch.hpp"
#include "qm/json/fill.hpp"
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

}  // namespace
}  // namespace qm::ipc
