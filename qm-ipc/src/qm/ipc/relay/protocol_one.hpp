// Protocol 1: a client that keeps its own copy of one surface's document and
// exchanges binary Yjs sync messages with the warm session of that surface.
// Entered after a first frame {"v":1,"room":…,"kind":…,"fp":…}: the opening
// checks and their refusals, the warm-up, the welcome, then the relay until
// either side ends. A protocol 1 connection has no requests and no draining
// event; at daemon stop it ends when its warm session is released.
#pragma once

#include <memory>
#include <optional>
#include <sys/types.h>

#include "qm/ipc/conn/connection.hpp"
#include "qm/protocol/ipc.hpp"
#include "qm/runtime/task.hpp"

namespace qm::ipc {

class IpcServer;

// Capacity of a protocol 1 connection's outbound queue in messages (its
// bound in bytes is OUTBOUND_QUEUE_BYTES, as for protocol 2).
inline constexpr std::size_t SURFACE_OUTBOUND_QUEUE = 64;

runtime::Awaitable<void> serve_protocol_one(std::shared_ptr<WsSocket> socket, std::shared_ptr<IpcServer> server,
                                            protocol::ProtocolOne opening, std::optional<uid_t> peer_uid,
                                            bool peer_bad, runtime::ScopedTask reader,
                                            InboundQueue::Receiver incoming);

}  // namespace qm::ipc
