// Protocols for the connection layer's own tests: they keep nothing and serve
// nothing (a request is answered "unsupported_op", frames mode and protocol 1
// are refused), so that the connection layer is tested with no ops behind it.
#pragma once

#include <memory>

#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/conn/protocols.hpp"
#include "qm/ipc/conn/server.hpp"

namespace qm::ipc::testing {

class BareProtocols final : public Protocols {
 public:
  std::unique_ptr<OpState> new_connection_state() const override { return std::make_unique<OpState>(); }

  runtime::Awaitable<void> hand_request(std::shared_ptr<Connection> connection, Request request) const override {
    const OpOutcome refused = protocol::make_error(protocol::ErrorCode::unsupported_op, "no ops here");
    co_await send_reply(*connection, request.id, refused);
    connection->inflight.fetch_sub(1);
    connection->request_ended.notify_one();
  }

  protocol::Result<std::unique_ptr<FramesRelay>> enter_frames(Connection&, const json::Value&) const override {
    return protocol::make_error(protocol::ErrorCode::unsupported_op, "no frames here");
  }

  std::vector<runtime::TaskHandle> close_connection(Connection&) const override { return {}; }

  runtime::Awaitable<void> serve_protocol_one(std::shared_ptr<WsSocket> socket, std::shared_ptr<IpcServer>,
                                              protocol::ProtocolOne, std::optional<uid_t>, bool,
                                              runtime::ScopedTask, InboundQueue::Receiver) const override {
    co_await close_socket(*socket, 1000, "");
  }
};

inline std::shared_ptr<const Protocols> bare_protocols() { return std::make_shared<BareProtocols>(); }

}  // namespace qm::ipc::testing
