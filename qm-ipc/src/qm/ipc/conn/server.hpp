// The IPC server: the daemon's side of the workspace socket.
//
// `IpcServer` is the one server record, shared by the accept loop, every
// connection task, every protocol 2 connection and its request tasks.
// `run_accept_loop` takes connections from the listening socket and starts
// one connection task (`accept_connection`) per client, which completes the
// WebSocket handshake, reads the first frame within the hello timeout and
// continues into protocol 2 (connection.hpp) or protocol 1.
//
// The record knows nothing of what serves a client after its first frame:
// the protocols bring the state they keep for the whole server (`op_state`),
// and what the connection layer needs of the services behind them (two
// facts for the hello reply and a log sink) comes as `ServerServices`.
//
// Thread safety: the record's configuration fields never change after
// construction; the counters and `clients` are atomic; `last_activity` has
// its own mutex, held only for one assignment or read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <boost/system/result.hpp>

#include "qm/ipc/conn/accept_failures.hpp"
#include "qm/ipc/conn/handshake.hpp"
#include "qm/ipc/conn/ws_socket.hpp"
#include "qm/platform/fd.hpp"
#include "qm/platform/os_error.hpp"
#include "qm/runtime/duration.hpp"
#include "qm/runtime/wait.hpp"
#include "qm/runtime/watch.hpp"

namespace qm::ipc {

class OpState;
class Protocols;

inline constexpr std::chrono::seconds HELLO_TIMEOUT{5};
inline constexpr std::chrono::seconds IDEM_TTL{600};
// Receive buffer of every client stream, and send buffer of a connection
// that sends large messages.
inline constexpr int CLIENT_SOCKET_BUFFER = 1024 * 1024;
// How long a connection's outbound queue may stay full while nothing more
// of it reaches the client before the client counts as not reading and is
// closed with 1008 STALLED_CLIENT_REASON (see run_writer).
inline constexpr std::chrono::seconds OUTBOUND_STALL_LIMIT{10};
inline constexpr std::string_view STALLED_CLIENT_REASON = "the client is not reading its messages";

struct ServerConfig {
  std::string fingerprint;
  std::uint64_t handles = 16;
  std::uint64_t inflight = 32;
  std::uint64_t events_queue = 512;
  runtime::Nanos hello_timeout = HELLO_TIMEOUT;
  runtime::Nanos idem_ttl = IDEM_TTL;
  runtime::Nanos outbound_stall = OUTBOUND_STALL_LIMIT;
  // The daemon's effective uid: peers must run as this user.
  uid_t uid = 0;
  // What the clients' sockets may hold of unfinished messages, and for how
  // long.
  UnfinishedLimits unfinished;
};

// What the connection layer needs of the services behind its protocols (the
// daemon's warm sessions and decision client, which it does not know).
struct ServerServices {
  // The hello's "outage_queue" limit: the frames a warm session admits
  // while its link to the service is down.
  std::uint64_t outage_queue = 0;
  // Whether the hello's features list "signed_bundles" (a bundle-signing
  // key is pinned).
  bool signed_bundles = false;
  // Where the server's log lines go; none: they are dropped.
  std::function<void(std::string_view)> log;
};

class IpcServer {
 public:
  // Connection, request and watcher tasks run on `executor` (each on a
  // strand of its own). What follows a client's first frame is served by
  // `protocols` (the daemon's: make_ipc_server in qm/ipc/ipc_server.hpp),
  // which keep `op_state` for the whole server.
  IpcServer(ServerConfig config, ServerServices services, runtime::Executor executor,
            std::shared_ptr<const Protocols> protocols, std::unique_ptr<OpState> op_state = nullptr);
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // The credential a hello's "fp" must equal.
  const std::string fingerprint;
  const std::uint64_t inflight;
  const runtime::Nanos hello_timeout;
  const runtime::Nanos outbound_stall;
  const uid_t uid;
  // Set to true when the daemon stops; every protocol 2 connection drains.
  runtime::Watch<bool>::Sender shutdown;
  const runtime::Executor executor;
  // What the clients' sockets share (register_connection).
  const std::shared_ptr<ClientSockets> sockets;

  // Connection tasks alive (from the accepted stream to the end).
  std::atomic<std::uint64_t> clients{0};
  // Connections closed because their client stopped reading.
  std::atomic<std::uint64_t> stalled_clients{0};
  // Accepts that failed (out of descriptors, mostly).
  std::atomic<std::uint64_t> failed_accepts{0};
  // What serves a client after its first frame.
  const std::shared_ptr<const Protocols> protocols;
  // What the protocols keep for the whole server, shared by every
  // connection.
  const std::unique_ptr<OpState> op_state;

  // The end of the most recent connection (the record's construction until
  // the first one ends).
  runtime::TimePoint last_activity() const;
  void note_activity(runtime::TimePoint when);

  // What the hello reply tells clients.
  const Limits& limits() const { return limits_; }
  // Whether the hello reply lists "signed_bundles".
  bool signed_bundles() const { return signed_bundles_; }

  // One log line through the services' sink.
  void log(std::string_view line) const;

 private:
  const Limits limits_;
  const bool signed_bundles_;
  const std::function<void(std::string_view)> log_;
  mutable std::mutex activity_mu_;
  runtime::TimePoint last_activity_;
};

// Registers a connected client descriptor with the runtime on a new strand
// of the worker of `executor`'s runtime that serves the fewest connections
// (runtime::least_placed_strand), one of the sockets that share `shared`
// (a server's `sockets`).
boost::system::result<std::shared_ptr<WsSocket>, platform::OsError> register_connection(
    runtime::Executor executor, platform::UniqueFd fd, std::shared_ptr<ClientSockets> shared);

// Starts `accept_connection` for a registered client on its socket's strand,
// counted among its worker's connections until it ends; nobody waits for it.
void spawn_connection(std::shared_ptr<WsSocket> socket, std::shared_ptr<IpcServer> server);

// One connection from the registered stream to its end: counts it in
// `clients`, reads the peer's uid, completes the WebSocket handshake and
// serves the client; at the end sets `last_activity`, then lowers `clients`.
// Runs on the socket's strand.
runtime::Awaitable<void> accept_connection(std::shared_ptr<WsSocket> socket, std::shared_ptr<IpcServer> server);

// Accepts clients until `accept_stop` changes or its setter is gone. A failed
// accept (or registration) pauses the loop for ACCEPT_PAUSE; it logs "ipc:
// accept failed: {}" for the first failure and then at most one line per
// ACCEPT_LOG_WINDOW (with " ({} times)" when it stands for several).
runtime::Awaitable<void> run_accept_loop(UnixListener listener, std::shared_ptr<IpcServer> server,
                                         runtime::Watch<bool>::Receiver accept_stop);

// Sends one Close frame (the reason cut to fit), waits until it is written,
// ignores any error and drops the socket. For connections that have no
// writer task.
runtime::Awaitable<void> close_socket(WsSocket& socket, std::uint16_t code, std::string_view reason);

}  // namespace qm::ipc
