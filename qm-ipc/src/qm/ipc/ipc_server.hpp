// The IPC server put together: the connection layer (conn/) served by the
// ops of protocol 2 (ops/) and the relays of frames mode and protocol 1
// (relay/). The daemon and the tests make their server here; the connection
// layer itself knows only its `Protocols` interface.
#pragma once

#include <memory>

#include "qm/ipc/conn/protocols.hpp"
#include "qm/ipc/conn/server.hpp"

namespace qm::session {
class SessionManager;
}
namespace qm::decision {
class DecisionClient;
}

namespace qm::ipc {

// The protocols of this daemon, shared by every server made with them.
std::shared_ptr<const Protocols> served_protocols();

// A server record serving those protocols, whose ops call `sessions` and
// `decider` (either may be null where nothing calls it: tests); see
// IpcServer.
std::shared_ptr<IpcServer> make_ipc_server(ServerConfig config, std::shared_ptr<session::SessionManager> sessions,
                                           std::shared_ptr<decision::DecisionClient> decider,
                                           runtime::Executor executor);

}  // namespace qm::ipc
