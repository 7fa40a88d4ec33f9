// The IPC server record, the accept loop and the connection task up to the
// end of the first frame; see server.hpp.
#include "qm/ipc/conn/server.hpp"

#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>

#include "qm/ipc/conn/close_reason.hpp"
#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/conn/protocols.hpp"
#include "qm/ipc/conn/session_id.hpp"
#include "qm/json/fill.hpp"
#include "qm/platform/process.hpp"
#include "qm/protocol/ipc.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/timer.hpp"

namespace qm::ipc {

using runtime::Awaitable;

namespace {

// Drops the fraction: 1.5 ms gives 1 and 999,999 ns gives 0. Zero and negative durations give 0,
// since a negative count cast to unsigned would become a huge number.
std::uint64_t whole_millis(runtime::Nanos d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

// Counts a connection task in `clients` for its whole life; at its end
// (however it ends) records the activity first, then lowers the count, so
// that a tick seeing no clients also sees the newest activity.
class ClientCount {
 public:
  explicit ClientCount(std::shared_ptr<IpcServer> server) : server_(std::move(server)) { ++server_->clients; }
  ~ClientCount() {
    server_->note_activity(runtime::Clock::now());
    --server_->clients;
  }
  ClientCount(const ClientCount&) = delete;
  ClientCount& operator=(const ClientCount&) = delete;

 private:
  // A reference of its own, since the destructor still uses the record after the task has moved
  // its `server` on.
  std::shared_ptr<IpcServer> server_;
};

std::optional<uid_t> peer_uid_of(int fd) {
  auto credentials = platform::peer_credentials(fd);
  if (!credentials) return std::nullopt;
  return credentials->uid;
}

// Takes the text by value so that it lives in the coroutine frame until the write is over. The
// write's result is dropped: both callers close the socket next either way.
Awaitable<void> write_text_directly(WsSocket& socket, std::string text) {
  co_await socket.write(OutMessage::text(std::move(text)));
}

// After the WebSocket handshake: the first frame, sorted into a hello, a
// protocol 1 opening or a reason to close.
Awaitable<void> serve_connection(std::shared_ptr<WsSocket> socket, std::shared_ptr<IpcServer> server,
                                 std::optional<uid_t> peer_uid) {
  const runtime::Executor strand = co_await boost::asio::this_coro::executor;
  // The reader and its queue outlive the first frame: either protocol takes them over below, so
  // later frames come through the same pair.
  auto [incoming_tx, incoming] = InboundQueue::create(1);
  runtime::ScopedTask reader(runtime::spawn_on(strand, run_reader(socket, std::move(incoming_tx)), "ipc reader"));

  // Armed once, outside the loop, so that a wake-up without a message does not extend the time:
  // with a 5 s timeout, one at 3 s leaves 2 s.
  runtime::Deadline deadline(strand);
  deadline.expires_after(server->hello_timeout);
  std::optional<InMessage> first;
  for (;;) {
    // The result is the index of the ready source: 0 for the queue, 1 for the deadline. A ready
    // queue may still yield no message; unless it is finished, the loop then waits again.
    const std::size_t ready = co_await runtime::select(incoming, deadline);
    if (ready == 1) break;
    first = incoming.try_recv();
    if (first || incoming.finished()) break;
  }
  if (!first) {
    if (incoming.finished()) co_return;  // the reader ended without a message
    co_await close_socket(*socket, 1008, "no hello within the timeout");
    co_return;
  }
  switch (first->kind) {
    case InMessage::Kind::closed:
      co_return;
    case InMessage::Kind::binary:
      co_await close_socket(*socket, 1002, "a binary frame before the handshake");
      co_return;
    case InMessage::Kind::too_large:
      co_await close_socket(*socket, 1009, "frame too large");
      co_return;
    case InMessage::Kind::refused:
      co_await close_socket(*socket, first->code, first->data);
      co_return;
    case InMessage::Kind::text:
      break;
  }

  const bool peer_bad = peer_is_bad(peer_uid, server->uid);
  protocol::OpeningFrame opening = protocol::parse_opening_frame(first->data);
  // Frees the frame's text, which would otherwise stay in this coroutine for as long as the client
  // is served. `opening` is still used below, so it must not point into that text.
  first.reset();

  if (auto* error = std::get_if<protocol::FrameError>(&opening)) {
    co_await close_socket(*socket, 1002, error->message);
    co_return;
  }
  // The reason travels in a frame of its own, so the Close that follows is a normal one (1000)
  // without text.
  if (auto* version = std::get_if<protocol::UnsupportedVersion>(&opening)) {
    co_await write_text_directly(*socket, protocol::encode_refusal_frame(unsupported_version_reason(version->v)));
    co_await close_socket(*socket, 1000, "");
    co_return;
  }
  if (auto* one = std::get_if<protocol::ProtocolOne>(&opening)) {
    // `server` is moved into the call, so this local reference keeps the object whose coroutine is
    // running alive even if the callee lets go of the record.
    const std::shared_ptr<const Protocols> protocols = server->protocols;
    co_await protocols->serve_protocol_one(socket, std::move(server), std::move(*one), peer_uid, peer_bad,
                                           std::move(reader), std::move(incoming));
    co_return;
  }

  const auto& hello = std::get<protocol::Hello>(opening);
  if (auto refused = check_hello(hello, peer_bad, server->fingerprint)) {
    co_await write_text_directly(*socket, protocol::encode_error_frame(*refused));
    co_await close_socket(*socket, 1008, protocol::error_code_text(refused->code));
    co_return;
  }
  const std::string reply = encode_hello_reply(server->limits(), server->signed_bundles(), new_session_id());
  // The reply must be out before protocol 2 starts, so that it precedes anything written there. If
  // it cannot be written, the connection ends here.
  if (!co_await socket->write(OutMessage::text(reply))) co_return;
  co_await serve_protocol_two(std::move(socket), std::move(server), std::move(reader), std::move(incoming));
}

}  // namespace

namespace {

// With the default config this gives hello_timeout_ms 5000 and idem_ttl_ms 600000. The frame limit
// is a constant that the config cannot change.
Limits hello_limits(const ServerConfig& config, const ServerServices& services) {
  Limits limits;
  limits.events_queue = config.events_queue;
  limits.frame_bytes = MAX_CLIENT_MESSAGE_BYTES;
  limits.handles = config.handles;
  limits.hello_timeout_ms = whole_millis(config.hello_timeout);
  limits.idem_ttl_ms = whole_millis(config.idem_ttl);
  limits.inflight = config.inflight;
  limits.outage_queue = services.outage_queue;
  return limits;
}

}  // namespace

// Only the fingerprint is moved out of `config`, and the log sink leaves `services` after
// hello_limits has run, so later initialisers still find their values. `shutdown` starts at false
// and keeps only the sending end.
IpcServer::IpcServer(ServerConfig config, ServerServices services, runtime::Executor executor_,
                     std::shared_ptr<const Protocols> protocols_, std::unique_ptr<OpState> op_state_)
    : fingerprint(std::move(config.fingerprint)),
      inflight(config.inflight),
      hello_timeout(config.hello_timeout),
      outbound_stall(config.outbound_stall),
      uid(config.uid),
      shutdown(runtime::Watch<bool>::create(false).first),
      executor(std::move(executor_)),
      sockets(std::make_shared<ClientSockets>(config.unfinished)),
      protocols(std::move(protocols_)),
      op_state(std::move(op_state_)),
      limits_(hello_limits(config, services)),
      signed_bundles_(services.signed_bundles),
      log_(std::move(services.log)),
      last_activity_(runtime::Clock::now()) {}

// Defined here because the header only forward-declares OpState, and deleting it through the
// unique_ptr needs the complete type.
IpcServer::~IpcServer() = default;

runtime::TimePoint IpcServer::last_activity() const {
  std::lock_guard lock(activity_mu_);
  return last_activity_;
}

void IpcServer::note_activity(runtime::TimePoint when) {
  std::lock_guard lock(activity_mu_);
  last_activity_ = when;
}

void IpcServer::log(std::string_view line) const {
  if (log_) log_(line);
}

boost::system::result<std::shared_ptr<WsSocket>, platform::OsError> register_connection(
    runtime::Executor executor, platform::UniqueFd fd, std::shared_ptr<ClientSockets> shared) {
  return WsSocket::adopt(runtime::least_placed_strand(executor), std::move(fd), std::move(shared));
}

void spawn_connection(std::shared_ptr<WsSocket> socket, std::shared_ptr<IpcServer> server) {
  // Read before the capture list below moves `socket` away.
  runtime::Executor strand = socket->executor();
  // The connection holds its worker's place until its task ends.
  runtime::spawn_on(
      strand,
      [place = std::make_shared<runtime::Placement>(runtime::hold_place(strand)), socket = std::move(socket),
       server = std::move(server)]() mutable { return accept_connection(std::move(socket), std::move(server)); },
      "ipc connection")
      .detach();
}

Awaitable<void> accept_connection(std::shared_ptr<WsSocket> socket, std::shared_ptr<IpcServer> server) {
  // Comes first so that a failed handshake also counts as a client and as activity.
  ClientCount count(server);
  const int fd = socket->native_handle();
  const std::optional<uid_t> peer_uid = peer_uid_of(fd);
  // Asked for before the handshake. A failure is ignored: the client is then served with the
  // buffer size the socket already had.
  const int receive_buffer = CLIENT_SOCKET_BUFFER;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (!co_await socket->accept()) co_return;
  co_await serve_connection(std::move(socket), std::move(server), peer_uid);
}

namespace {

Awaitable<void> accept_forever(UnixListener listener, std::shared_ptr<IpcServer> server) {
  AcceptFailures failures;
  for (;;) {
    auto accepted = co_await listener.accept();
    // A failed accept and a failed registration become one result, so both are counted, logged and
    // followed by the pause in the same way.
    auto registered = accepted ? register_connection(server->executor, std::move(*accepted), server->sockets)
                               : boost::system::result<std::shared_ptr<WsSocket>, platform::OsError>(
                                     boost::system::in_place_error, accepted.error());
    if (!registered) {
      ++server->failed_accepts;
      if (auto line = failures.failed(registered.error().text(), runtime::Clock::now())) server->log(*line);
      // Descriptors come back when connections end: try again soon, not at
      // once.
      co_await runtime::sleep_until(failures.next());
      continue;
    }
    failures.succeeded();
    // The task is detached and shares the record, so the loop goes straight back to accepting.
    spawn_connection(std::move(*registered), server);
  }
}
}  // namespace

Awaitable<void> run_accept_loop(UnixListener listener, std::shared_ptr<IpcServer> server,
                                runtime::Watch<bool>::Receiver accept_stop) {
  // Accepting cannot be a select source; it runs until the stop signal
  // changes (or its setter goes), and the listener is dropped with it.
  co_await runtime::until_ready(accept_stop, accept_forever(std::move(listener), std::move(server)));
}

// The write's result is ignored, so the socket is dropped even when the Close could not be sent.
// `reason` is only a view: its text must live until this coroutine has been awaited.
Awaitable<void> close_socket(WsSocket& socket, std::uint16_t code, std::string_view reason) {
  co_await socket.write(OutMessage::close(code, cut_close_reason(reason)));
  socket.close_now();
}

}  // namespace qm::ipc
