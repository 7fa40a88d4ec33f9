// What serves a client after its first frame, as the connection layer sees
// it: the requests of protocol 2, its frames mode, and protocol 1. The
// connection layer owns this interface and knows nothing behind it; the
// ops and relays provide it (qm/ipc/ipc_server.hpp puts them together), so
// that the connection layer builds and is tested on its own.
//
// Thread safety: a `Protocols` is shared by every connection and called from
// any connection's strand at once; it keeps nothing of its own that changes.
// What it keeps per connection is in the `OpState` it makes, which the
// connection holds for it; what it keeps for the whole server is the server
// record's `op_state`, made with the record by whoever puts the server
// together.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "qm/ipc/conn/request.hpp"
#include "qm/ipc/conn/ws_socket.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/protocol/ipc.hpp"
#include "qm/runtime/queue.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::ipc {

class Connection;
class IpcServer;

using OutboundQueue = runtime::BoundedQueue<OutMessage>;
using InboundQueue = runtime::BoundedQueue<InMessage>;

// What the protocols keep for one connection or for the whole server. The
// holder only keeps it and destroys it last.
class OpState {
 public:
  virtual ~OpState() = default;
};

// A protocol 2 connection in frames mode: binary Yjs sync messages relayed
// between the client and the surface of its one handle. A select source,
// ready when there is a message for the client or the relay has ended.
// Destroying it unsubscribes from the surface.
class FramesRelay : public runtime::Selectable {
 public:
  // (Virtual: a Selectable's own destructor is not, and the connection
  // destroys its relay through this interface.)
  virtual ~FramesRelay() = default;

  enum class Step {
    item,     // `bytes` holds one whole message for the client
    nothing,  // nothing yet (select again)
    ended,    // the surface was released: the relay is over
  };
  struct Next {
    Step step = Step::nothing;
    std::string bytes;
  };
  // Never waits; use after a select picked the relay.
  virtual Next to_client() = 0;

  // Hands one binary message of the client to the surface and queues the
  // answer, if any, on `out`. False when the surface refused the write: the
  // connection then ends with 1013.
  virtual runtime::Awaitable<bool> from_client(std::string_view bytes, const OutboundQueue::Sender& out) = 0;

  // Lets go without unsubscribing (a later "frames" replaces this relay):
  // the surface forgets the subscriber at its next fan-out.
  virtual void abandon() = 0;
};

class Protocols {
 public:
  virtual ~Protocols() = default;

  // Protocol 2. What a new connection holds for them.
  virtual std::unique_ptr<OpState> new_connection_state() const = 0;

  // Takes one admitted request (it holds an in-flight slot of the
  // connection, given back after its reply): answered at once, on the
  // connection's strand, or in a task of its own beside the connection.
  virtual runtime::Awaitable<void> hand_request(std::shared_ptr<Connection> connection, Request request) const = 0;

  // The op "frames": the relay that replaces the connection's requests, or
  // the error to answer.
  virtual protocol::Result<std::unique_ptr<FramesRelay>> enter_frames(Connection& connection,
                                                                      const json::Value& args) const = 0;

  // The teardown's: closes the connection's state against late insertions,
  // releases what it held and answers the tasks it aborted on the way (the
  // teardown joins them).
  virtual std::vector<runtime::TaskHandle> close_connection(Connection& connection) const = 0;

  // Protocol 1: the whole connection after its opening frame. `reader` is
  // the socket's reader task and `incoming` its queue.
  virtual runtime::Awaitable<void> serve_protocol_one(std::shared_ptr<WsSocket> socket,
                                                      std::shared_ptr<IpcServer> server,
                                                      protocol::ProtocolOne opening, std::optional<uid_t> peer_uid,
                                                      bool peer_bad, runtime::ScopedTask reader,
                                                      InboundQueue::Receiver incoming) const = 0;
};

}  // namespace qm::ipc
