// The protocols behind the connection layer; see ipc_server.hpp.
#include "qm/ipc/ipc_server.hpp"

#include "qm/decision/client.hpp"
#include "qm/ipc/ops/connection_state.hpp"
#include "qm/ipc/ops/dispatch.hpp"
#include "qm/ipc/relay/frames.hpp"
#include "qm/ipc/relay/protocol_one.hpp"
#include "qm/session/manager.hpp"

namespace qm::ipc {

namespace {

// Joins the connection layer to the ops and relays behind it. The connection layer calls a
// `Protocols` object, and this implementation keeps no data of its own: its methods forward to
// free functions or make a fresh `ConnectionState`. Because it is stateless, one shared instance
// can serve several servers. The factory at the end pairs that instance with a `ServerState`, the
// type `op_state` casts a server's state to without a check.
class ServedProtocols final : public Protocols {
 public:
  std::unique_ptr<OpState> new_connection_state() const override { return std::make_unique<ConnectionState>(); }

  runtime::Awaitable<void> hand_request(std::shared_ptr<Connection> connection, Request request) const override {
    // The `ipc::` is needed: inside the class the bare name finds this member first, which would
    // call itself without end.
    return ipc::hand_request(std::move(connection), std::move(request));
  }

  protocol::Result<std::unique_ptr<FramesRelay>> enter_frames(Connection& connection,
                                                              const json::Value& args) const override {
    return op_frames(connection, args);
  }

  std::vector<runtime::TaskHandle> close_connection(Connection& connection) const override {
    return close_connection_state(connection);
  }

  runtime::Awaitable<void> serve_protocol_one(std::shared_ptr<WsSocket> socket, std::shared_ptr<IpcServer> server,
                                              protocol::ProtocolOne opening, std::optional<uid_t> peer_uid,
                                              bool peer_bad, runtime::ScopedTask reader,
                                              InboundQueue::Receiver incoming) const override {
    return ipc::serve_protocol_one(std::move(socket), std::move(server), std::move(opening), peer_uid, peer_bad,
                                   std::move(reader), std::move(incoming));
  }
};

}  // namespace

std::shared_ptr<const Protocols> served_protocols() {
  // Made on the first call; the language makes concurrent first calls wait for that one
  // initialization.
  static const std::shared_ptr<const Protocols> protocols = std::make_shared<ServedProtocols>();
  return protocols;
}

std::shared_ptr<IpcServer> make_ipc_server(ServerConfig config, std::shared_ptr<session::SessionManager> sessions,
                                           std::shared_ptr<decision::DecisionClient> decider,
                                           runtime::Executor executor) {
  // The connection layer gets only what it tells clients of the services
  // and their log; the ops keep the services themselves.
  ServerServices services;
  // Without a manager both fields keep their defaults. The lambda holds its own shared pointer, so
  // the manager lives as long as the log function does.
  if (sessions) {
    services.outage_queue = sessions->settings().outage_queue;
    services.log = [sessions](std::string_view line) { sessions->log(line); };
  }
  services.signed_bundles = decider && decider->has_pinned_keys();
  // Both pointers are moved from here, so the reads of them above must come first. `config` is
  // still whole, and is moved only in the next statement.
  auto ops = std::make_unique<ServerState>(config, std::move(sessions), std::move(decider));
  return std::make_shared<IpcServer>(std::move(config), std::move(services), std::move(executor), served_protocols(),
                                     std::move(ops));
}

}  // namespace qm::ipc
