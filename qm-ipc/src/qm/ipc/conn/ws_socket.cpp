// The only translation unit of the IPC server that instantiates Asio socket
// and Beast WebSocket templates; see ws_socket.hpp.
#include "qm/ipc/conn/ws_socket.hpp"

#include "qm/ipc/conn/arrival_watch.hpp"
#include "qm/ipc/conn/close_reason.hpp"
#include "qm/ipc/conn/write_machine.hpp"
#include "qm/runtime/growing_buffer.hpp"
#include "qm/runtime/offload.hpp"
#include "qm/runtime/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <utility>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <variant>
#include <vector>
#include <sys/uio.h>
#include <unistd.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace qm::ipc {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local_stream = net::local::stream_protocol;
using boost::system::error_code;
using runtime::Awaitable;

namespace {
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

platform::OsError os_error_of(const error_code& ec) {
  return platform::OsError::from(ec.value() != 0 ? ec.value() : EIO);
}

// A write of at least this many bytes (a frame) of a message of at least
// OFFLOADED_MESSAGE_BYTES is sent from the offload pool (see ClientStream).
// Sending a smaller message costs the worker a fraction of a millisecond,
// less than the hand-offs would cost its client.
constexpr std::size_t OFFLOADED_WRITE_BYTES = 64 * 1024;
constexpr std::size_t OFFLOADED_MESSAGE_BYTES = 1024 * 1024;

}  // namespace

// The stream under a client's WebSocket: its Unix socket, whose large writes
// are sent from the offload pool. Sending a reply of megabytes is copying it
// into the kernel: on a worker that is milliseconds per reply taken from the
// worker's other connections (and a busy worker is the one the machine
// preempts). A message of a megabyte or more is framed here and all of it
// goes to the pool in one hop (WsSocket::write_from_pool), sent there as far
// as the socket takes it, the lane holding the stream's Pongs and Close
// until its end. Should a write of the stream's own be under way when such
// a message comes, the stream writes it, and each of its frames (of
// CLIENT_BUFFER_BYTES) goes to the pool in a hop of its own, under the
// stream's write lock: a Pong or Close waits for the frame's end then.
//
// The pool sends on a duplicate of the descriptor, so that a connection
// closed meanwhile (its stall watch) leaves the send writing to the socket
// it began on, never to a descriptor number reused by another connection.
// A send that finds the socket full waits for room on the strand, as the
// socket's own write does, and goes back to the pool.
//
// Thread safety: like the socket, on its strand; the pool touches only the
// duplicate descriptor and the bytes being written, which the write holds.
class ClientStream {
 public:
  using executor_type = local_stream::socket::executor_type;

  explicit ClientStream(runtime::Executor strand) : socket_(std::move(strand)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  local_stream::socket& socket() { return socket_; }
  // For the WebSocket stream's own use (closing on its close timeout).
  local_stream::socket& next_layer() { return socket_; }
  // Whether the writes of the message being written may go to the pool.
  void offload_writes(bool on) { offload_writes_ = on; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto done, const ConstBuffers& bufs) {
          // Counted while under way, on the handler's own executor.
          auto home = net::get_associated_executor(done, socket_.get_executor());
          auto counted = net::bind_executor(home, [this, done = std::move(done)](error_code ec, std::size_t n) mutable {
            lane_.stream_ended();
            std::move(done)(ec, n);
          });
          if (lane_.stream_begins() == WireLane::StreamWrite::hold) {
            // Held until the frame of our own is finished.
            auto shared = std::make_shared<decltype(counted)>(std::move(counted));
            held_ = [this, shared, bufs] { start_write(bufs, std::move(*shared)); };
            return;
          }
          start_write(bufs, std::move(counted));
        },
        handler, buffers);
  }

  // The WebSocket stream writes frames of its own (a Pong, the Close
  // answering the client's) whenever its read op meets a Ping or a Close;
  // frames framed here (WsSocket::write_at_once) go beside them on the
  // socket. The lane keeps either from cutting into the other (see
  // write_machine.hpp); the stream's writes pass through it here.
  WireLane& lane() { return lane_; }
  // The rest of a frame of ours is written (or failed): a stream write held
  // for it begins here and now (a write's start completes nothing in
  // place), so that it counts as under way before any frame of ours can
  // begin.
  void rest_written(bool ok) {
    if (lane_.rest_written(ok) && held_) std::exchange(held_, nullptr)();
  }
  // Sends `pieces` (frames framed here) from `pool`, as PooledSend does;
  // the lane holds the stream's writes meanwhile (see WsSocket::write_from_pool).
  template <class Handler>
  void send_own(std::vector<iovec> pieces, runtime::Executor pool, Handler handler) {
    auto op = std::make_shared<PooledSend<Handler>>(std::move(handler), socket_, std::move(pool));
    op->pieces = std::move(pieces);
    PooledSend<Handler>::start(std::move(op));
  }
  // Sends the frames of a pulled message from `pool` in the same way, each
  // frame made there as the last one is written (see WsSocket::pull_from_pool).
  template <class Handler>
  void send_pulled(std::shared_ptr<PulledFrames> frames, runtime::Executor pool, Handler handler) {
    auto op = std::make_shared<PooledSend<Handler>>(std::move(handler), socket_, std::move(pool));
    op->frames = std::move(frames);
    PooledSend<Handler>::start(std::move(op));
  }
  // That send ended (`payload`: all of it was written): a stream write held
  // for it begins here and now.
  void own_ended(std::optional<std::size_t> payload) {
    if (lane_.own_ended(payload) && held_) std::exchange(held_, nullptr)();
  }
  // The socket is closed: a held write begins, and fails at once.
  void dropped() {
    if (lane_.dropped() && held_) std::exchange(held_, nullptr)();
  }

 private:
  template <class ConstBuffers, class Handler>
  void start_write(const ConstBuffers& bufs, Handler done) {
    std::optional<runtime::Executor> pool;
    if (offload_writes_ && net::buffer_size(bufs) >= OFFLOADED_WRITE_BYTES)
      pool = runtime::offload_pool(socket_.get_executor());
    if (!pool) {
      socket_.async_write_some(bufs, std::move(done));
      return;
    }
    auto op = std::make_shared<PooledSend<Handler>>(std::move(done), socket_, *pool);
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      const net::const_buffer b(*it);
      if (b.size() != 0) op->pieces.push_back(iovec{const_cast<void*>(b.data()), b.size()});
    }
    PooledSend<Handler>::start(std::move(op));
  }

  // A write sent on the pool: sends what the socket takes, waits on the
  // strand for room while some is left, and completes once all is written
  // (or the socket fails) on the handler's executor. A write that finds the
  // socket full goes back and forth that way without completing in part:
  // each completion would cost the client a round trip through the
  // WebSocket stream and the worker.
  template <class Handler>
  struct PooledSend {
    PooledSend(Handler h, local_stream::socket& s, runtime::Executor p)
        : handler(std::move(h)), socket(s), pool(std::move(p)),
          home(net::get_associated_executor(handler, s.get_executor())) {}
    Handler handler;
    local_stream::socket& socket;
    const runtime::Executor pool;
    const net::associated_executor_t<Handler, executor_type> home;
    std::vector<iovec> pieces;  // what is left to send
    std::size_t sent = 0;
    // For a pulled message: the frames still to make, and the one being sent.
    std::shared_ptr<PulledFrames> frames;
    std::string frame;

    // On the pool, once `pieces` is sent: the next frame of a pulled
    // message to send. False at its end, or with `ec` set when its payload
    // failed.
    bool refill(error_code& ec) {
      if (!frames || !pieces.empty()) return false;
      if (!frames->next(frame)) {
        if (frames->failed()) ec = error_code(EIO, boost::system::system_category());
        return false;
      }
      pieces.assign(1, iovec{frame.data(), frame.size()});
      return true;
    }

    // On the strand.
    static void start(std::shared_ptr<PooledSend> op) {
      const int fd = ::dup(op->socket.native_handle());
      if (fd < 0) return finish(std::move(op), error_code(errno, boost::system::system_category()));
      net::post(op->pool, [op, fd, count = runtime::detail::OffloadCount(op->pool)]() mutable {
        error_code ec;
        do {
          send_all(fd, op->pieces, ec, op->sent);
        } while (!ec && op->refill(ec));
        ::close(fd);
        if (ec == net::error::would_block) {
          const executor_type strand = op->socket.get_executor();
          net::post(strand, [op = std::move(op)]() mutable { wait_for_room(std::move(op)); });
          return;
        }
        finish(std::move(op), ec);
      });
    }

    static void wait_for_room(std::shared_ptr<PooledSend> op) {
      local_stream::socket& socket = op->socket;
      socket.async_wait(local_stream::socket::wait_write, [op = std::move(op)](error_code ec) mutable {
        if (ec) return finish(std::move(op), ec);
        start(std::move(op));
      });
    }

    // A failure after part of the write went out is the next write's to
    // report, as with a socket's write_some.
    static void finish(std::shared_ptr<PooledSend> op, error_code ec) {
      if (op->sent != 0) ec = {};
      auto home = op->home;
      net::post(home, [op = std::move(op), ec]() mutable {
        const std::size_t sent = op->sent;
        std::move(op->handler)(ec, sent);
      });
    }
  };

  // Sends as much of `pieces` as the socket takes without waiting, adding
  // to `sent` and dropping what went out; `ec` is would_block when some is
  // left for later, the socket's error when it failed.
  static void send_all(int fd, std::vector<iovec>& pieces, error_code& ec, std::size_t& sent) {
    std::size_t first = 0;
    while (first < pieces.size()) {
      msghdr msg{};
      msg.msg_iov = pieces.data() + first;
      msg.msg_iovlen = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
      const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        ec = errno == EAGAIN || errno == EWOULDBLOCK ? error_code(net::error::would_block)
                                                     : error_code(errno, boost::system::system_category());
        break;
      }
      sent += static_cast<std::size_t>(n);
      for (std::size_t left = static_cast<std::size_t>(n); left > 0 && first < pieces.size();) {
        iovec& piece = pieces[first];
        const std::size_t used = std::min(left, piece.iov_len);
        piece.iov_base = static_cast<char*>(piece.iov_base) + used;
        piece.iov_len -= used;
        left -= used;
        if (piece.iov_len == 0) ++first;
      }
    }
    pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(first));
  }

  local_stream::socket socket_;
  bool offload_writes_ = false;
  WireLane lane_;
  std::function<void()> held_;
};

// The WebSocket stream's closing of the connection, done on the socket.
void teardown(beast::role_type role, ClientStream& stream, error_code& ec) {
  websocket::teardown(role, stream.socket(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, ClientStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
}

struct WsSocket::Impl {
  Impl(runtime::Executor strand, std::shared_ptr<ClientSockets> s) : ws(std::move(strand)), shared(std::move(s)) {}
  websocket::stream<ClientStream> ws;
  const std::shared_ptr<ClientSockets> shared;
  WireLane& lane() { return ws.next_layer().lane(); }
};

WsSocket::WsSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsSocket::~WsSocket() = default;

boost::system::result<std::shared_ptr<WsSocket>, platform::OsError> WsSocket::adopt(
    runtime::Executor strand, platform::UniqueFd fd, std::shared_ptr<ClientSockets> shared) {
  auto impl = std::make_unique<Impl>(std::move(strand), std::move(shared));
  error_code ec;
  impl->ws.next_layer().socket().assign(local_stream(), fd.get(), ec);
  if (ec) return os_error_of(ec);  // `fd` still owns the descriptor and closes it
  fd.release();
  impl->ws.next_layer().socket().non_blocking(true, ec);

  auto& ws = impl->ws;
  // Sizes are counted by read_message, so that an oversized message reaches
  // the caller instead of being closed here with an empty reason.
  ws.read_message_max(0);
  ws.write_buffer_bytes(CLIENT_BUFFER_BYTES);
  // The opening handshake has no time limit (the connection's own hello
  // timeout starts after it).
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // Only the standard upgrade headers in the answer.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
  return std::make_shared<WsSocket>(std::move(impl));
}

int WsSocket::native_handle() const { return impl_->ws.next_layer().socket().native_handle(); }

runtime::Executor WsSocket::executor() const { return impl_->ws.get_executor(); }

std::uint64_t WsSocket::bytes_written() const { return impl_->lane().written(); }

std::size_t WsSocket::unread_bytes() const {
  int queued = 0;
  if (::ioctl(native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

Awaitable<bool> WsSocket::accept() {
  auto [ec] = co_await impl_->ws.async_accept(use_tuple);
  if (ec) co_return false;
  // From now on the only timed step is a closing handshake.
  impl_->ws.set_option(
      websocket::stream_base::timeout{CLOSE_ANSWER_LIMIT, websocket::stream_base::none(), false});
  co_return true;
}

namespace {

// This read's share of its server's count of unfinished bytes, given back
// when the read ends (whole, refused or failed).
class UnfinishedShare {
 public:
  explicit UnfinishedShare(ClientSockets& shared) : shared_(shared) {}
  UnfinishedShare(const UnfinishedShare&) = delete;
  UnfinishedShare& operator=(const UnfinishedShare&) = delete;
  ~UnfinishedShare() { shared_.release_unfinished(held_); }
  // Counts `n` more bytes; false when all connections together now hold
  // more than the limit.
  bool add(std::size_t n) {
    held_ += n;
    return shared_.hold_unfinished(n);
  }

 private:
  ClientSockets& shared_;
  std::size_t held_ = 0;
};

// The time limit of the message being read (see ArrivalWatch), shared with
// its watch task, which may run after the read ended (then it does
// nothing).
struct MessageClock {
  explicit MessageClock(runtime::Nanos limit) : watch(limit) {}
  ArrivalWatch watch;
  bool active = true;
  bool fired = false;
};

// Sleeps on the socket's clock until the watch's next look; once the
// message is too slow, cancels the stream's reads. The read aborts the task
// when it ends, and disarms the clock before that, so the socket is touched
// only while the read runs.
Awaitable<void> watch_arrival(std::shared_ptr<MessageClock> state, std::shared_ptr<ConnClock> clock,
                              local_stream::socket& socket) {
  for (;;) {
    co_await clock->sleep_until(state->watch.next());
    if (!state->active) co_return;
    if (state->watch.step(clock->now()) == ArrivalWatch::Verdict::wait) continue;
    state->fired = true;
    error_code ignored;
    socket.cancel(ignored);
    co_return;
  }
}

// The close reason of a message over its time limit.
std::string too_slow_reason(std::chrono::milliseconds time) {
  const std::int64_t ms = time.count();
  const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  return "a message took longer than " + limit + " to arrive";
}

}  // namespace

ClientSockets::ClientSockets(UnfinishedLimits limits_, std::shared_ptr<ConnClock> clock_)
    : limits(limits_), clock(clock_ ? std::move(clock_) : steady_conn_clock()) {}

Awaitable<InMessage> WsSocket::read_message() {
  auto& ws = impl_->ws;
  // The message is read straight into the string it is handed over in.
  std::string data;
  auto buffer = net::dynamic_buffer(data, MAX_CLIENT_MESSAGE_BYTES + 1);
  // The part of the current frame still to come, once its header is read.
  std::size_t frame_rest = 0;
  // A large message refused halfway is let go off the worker.
  struct LetGo {
    std::string& d;
    runtime::Executor ex;
    ~LetGo() {
      if (d.capacity() > CLIENT_MESSAGE_GROWTH.in_place) runtime::release_on_pool(ex, std::move(d));
    }
  } let_go{data, ws.get_executor()};
  ClientSockets& shared = *impl_->shared;
  UnfinishedShare share(shared);
  auto clock = std::make_shared<MessageClock>(shared.limits.time);
  runtime::ScopedTask watch;
  struct Disarm {
    MessageClock& c;
    ~Disarm() { c.active = false; }
  } disarm{*clock};
  for (;;) {
    // Never hold more than one byte past the limit: that byte proves the
    // message too large.
    const std::size_t room = MAX_CLIENT_MESSAGE_BYTES + 1 - buffer.size();
    if (runtime::must_grow(CLIENT_MESSAGE_GROWTH, data, frame_rest)) {
      co_await runtime::grow_for_read(CLIENT_MESSAGE_GROWTH, data, frame_rest);
      // The time limit may have passed while it grew, with no read to cut
      // off.
      if (clock->fired) {
        impl_->lane().read_abandoned();
        co_return InMessage{InMessage::Kind::refused, too_slow_reason(shared.limits.time), 1008};
      }
    }
    auto [ec, n] = co_await ws.async_read_some(buffer, std::min(CLIENT_BUFFER_BYTES, room), use_tuple);
    if (clock->fired) {
      impl_->lane().read_abandoned();
      co_return InMessage{InMessage::Kind::refused, too_slow_reason(shared.limits.time), 1008};
    }
    if (ec) co_return InMessage{InMessage::Kind::closed, {}};
    if (buffer.size() > MAX_CLIENT_MESSAGE_BYTES) co_return InMessage{InMessage::Kind::too_large, {}};
    if (ws.is_message_done()) break;
    if (!share.add(n)) {
      co_return InMessage{InMessage::Kind::refused, "the daemon holds too many unfinished messages; try again later",
                          1013};
    }
    if (!clock->watch.begun()) {
      // The message has begun: it must be whole within the time limit.
      clock->watch.began(shared.clock->now());
      watch = runtime::ScopedTask(runtime::spawn_on(
          ws.get_executor(), watch_arrival(clock, shared.clock, ws.next_layer().socket()), "ipc arrival watch"));
    }
    // Once a frame's header is read, the stream knows how much of the frame
    // is still to come: a frame that announces more than the limit allows is
    // refused now, not after buffering the limit's worth of it. The hint is
    // the rest of the current frame, except that between the frames of a
    // fragmented message it reads 1: at exactly the limit that 1 may mean
    // nothing is left, so the next read decides.
    const std::size_t rest = ws.read_size_hint(1);
    frame_rest = rest;
    if (buffer.size() + rest > MAX_CLIENT_MESSAGE_BYTES && !(rest == 1 && buffer.size() == MAX_CLIENT_MESSAGE_BYTES)) {
      co_return InMessage{InMessage::Kind::too_large, {}};
    }
  }
  InMessage out;
  out.kind = ws.got_text() ? InMessage::Kind::text : InMessage::Kind::binary;
  out.data = std::move(data);
  co_return out;
}

Awaitable<bool> WsSocket::write(const OutMessage& message) {
  auto& ws = impl_->ws;
  switch (message.kind) {
    case OutMessage::Kind::text:
    case OutMessage::Kind::binary: {
      if (message.pulled) co_return co_await write_pulled(message);
      if (message.small()) {
        const AtOnce done = write_at_once(std::span(&message, 1));
        if (done == AtOnce::failed) co_return false;
        if (done == AtOnce::written) co_return true;
        if (done == AtOnce::partly) co_return co_await finish_rest();
      }
      switch (impl_->lane().route()) {
        case WireLane::Route::stream:
          break;
        case WireLane::Route::failed:
          co_return false;
        case WireLane::Route::bare: {
          // The stream's own writes fail now; the replies queued before the
          // Close still go out, framed here.
          std::string frame;
          put_frame(frame, message.kind == OutMessage::Kind::text, message.data);
          auto [ec, n] = co_await net::async_write(ws.next_layer(), net::buffer(frame), use_tuple);
          (void)n;
          if (ec) co_return false;
          impl_->lane().piece_written(message.data.size());
          co_return true;
        }
      }
      if (message.data.size() >= OFFLOADED_MESSAGE_BYTES) {
        const std::optional<bool> sent = co_await write_from_pool(message);
        if (sent) co_return *sent;
      }
      ws.text(message.kind == OutMessage::Kind::text);
      ws.next_layer().offload_writes(message.data.size() >= OFFLOADED_MESSAGE_BYTES);
      // In pieces of the write buffer's size (frames of one message): each
      // piece written counts in `bytes_written`, so that a client still
      // reading a large message slowly is told from one that stopped.
      std::string_view rest = message.data;
      do {
        const std::size_t piece = std::min(rest.size(), CLIENT_BUFFER_BYTES);
        const bool last = piece == rest.size();
        auto [ec, n] = co_await ws.async_write_some(last, net::buffer(rest.data(), piece), use_tuple);
        (void)n;
        if (ec) co_return false;
        impl_->lane().piece_written(piece);
        rest.remove_prefix(piece);
      } while (!rest.empty());
      co_return true;
    }
    case OutMessage::Kind::close: {
      websocket::close_reason reason;
      reason.code = static_cast<websocket::close_code>(message.code);
      // Callers cut their reasons already; cutting again keeps a bad caller
      // from producing an invalid frame.
      const std::string text = cut_close_reason(message.data);
      if (impl_->lane().abandoned()) co_return co_await close_bare(message.code, text);
      reason.reason.assign(text.data(), text.size());
      auto [ec] = co_await ws.async_close(reason, use_tuple);
      co_return !ec;
    }
  }
  co_return false;
}

namespace {

// The pool a large message of ours goes from, once the lane lets our frames
// begin; otherwise the answer to give: nullopt when the stream is to write
// it instead (no pool, or a write of the stream's own under way), false when
// the socket failed.
std::variant<runtime::Executor, std::optional<bool>> pool_for_own(WireLane& lane, const runtime::Executor& here,
                                                                  bool open) {
  std::optional<runtime::Executor> pool = runtime::offload_pool(here);
  if (!pool) return std::optional<bool>();
  switch (lane.begin_own(open)) {
    case WireLane::Begin::now:
      return std::move(*pool);
    case WireLane::Begin::later:
      return std::optional<bool>();
    case WireLane::Begin::failed:
      break;
  }
  return std::optional<bool>(false);
}

}  // namespace

// A large message framed here and sent from the offload pool in one hop,
// and one more each time the socket fills: written through the WebSocket
// stream, each of its frames cost a round trip between the pool and the
// worker of its own. The frames are those the stream would write (of
// CLIENT_BUFFER_BYTES), and the lane holds the stream's own writes (a Pong,
// the Close answering the client's) until the last of them is written, so
// those come between messages. Nullopt when it cannot begin now (a write of
// the stream's own is under way, or there is no pool): the stream writes
// the message then.
Awaitable<std::optional<bool>> WsSocket::write_from_pool(const OutMessage& message) {
  ClientStream& stream = impl_->ws.next_layer();
  WireLane& lane = stream.lane();
  auto begun = pool_for_own(lane, impl_->ws.get_executor(), impl_->ws.is_open());
  if (auto* answer = std::get_if<std::optional<bool>>(&begun)) co_return *answer;
  const runtime::Executor* pool = std::get_if<runtime::Executor>(&begun);
  const std::string_view data = message.data;
  std::vector<std::size_t> ends;
  const std::string headers =
      piece_headers(message.kind == OutMessage::Kind::text, data.size(), CLIENT_BUFFER_BYTES, ends);
  std::vector<iovec> pieces;
  pieces.reserve(2 * ends.size());
  std::size_t start = 0;
  std::size_t offset = 0;
  for (const std::size_t end : ends) {
    pieces.push_back(iovec{const_cast<char*>(headers.data() + start), end - start});
    const std::size_t n = std::min(CLIENT_BUFFER_BYTES, data.size() - offset);
    if (n != 0) pieces.push_back(iovec{const_cast<char*>(data.data() + offset), n});
    offset += n;
    start = end;
  }
  const std::size_t total = headers.size() + data.size();
  lane.own_begins();
  auto [ec, n] = co_await net::async_initiate<decltype(use_tuple), void(error_code, std::size_t)>(
      [&stream, &pool](auto handler, std::vector<iovec> p) { stream.send_own(std::move(p), *pool, std::move(handler)); },
      use_tuple, std::move(pieces));
  const bool whole = !ec && n == total;
  stream.own_ended(whole ? std::optional<std::size_t>(data.size()) : std::nullopt);
  co_return whole;
}

// A pulled message, in frames of CLIENT_BUFFER_BYTES as a large message
// held whole is framed, each frame's payload pulled as it is written: from
// the offload pool in the hops of write_from_pool when it can begin there,
// else through the stream, each piece pulled on the pool. Only a frame of
// the message is held at a time. On the bare socket it goes in the same
// frames, not as one frame as a message held whole does there: it is never
// held whole.
Awaitable<bool> WsSocket::write_pulled(const OutMessage& message) {
  auto& ws = impl_->ws;
  const bool text = message.kind == OutMessage::Kind::text;
  switch (impl_->lane().route()) {
    case WireLane::Route::stream:
      break;
    case WireLane::Route::failed:
      co_return false;
    case WireLane::Route::bare: {
      PulledFrames frames(message.pulled, text, CLIENT_BUFFER_BYTES);
      std::string frame;
      std::size_t framed = 0;
      while (frames.next(frame)) {
        auto [ec, n] = co_await net::async_write(ws.next_layer(), net::buffer(frame), use_tuple);
        (void)n;
        if (ec) co_return false;
        impl_->lane().piece_written(frames.framed() - framed);
        framed = frames.framed();
      }
      co_return !frames.failed();
    }
  }
  const std::optional<bool> sent = co_await pull_from_pool(message);
  if (sent) co_return *sent;
  ws.text(text);
  ws.next_layer().offload_writes(true);
  const bool on_pool = runtime::offload_pool(ws.get_executor()).has_value();
  PulledPayload& payload = *message.pulled;
  std::size_t left = payload.size();
  std::string piece;
  do {
    const std::size_t n = std::min(left, CLIENT_BUFFER_BYTES);
    piece.resize(n);
    const bool pulled =
        co_await runtime::offload_if(on_pool, [&] { return n == 0 || payload.write_next(piece.data(), n); });
    if (!pulled) co_return false;
    left -= n;
    auto [ec, written] = co_await ws.async_write_some(left == 0, net::buffer(piece), use_tuple);
    (void)written;
    if (ec) co_return false;
    impl_->lane().piece_written(n);
  } while (left != 0);
  co_return true;
}

// A pulled message sent from the offload pool as write_from_pool sends one
// held whole, its frames made there one at a time. Nullopt when it cannot
// begin now.
Awaitable<std::optional<bool>> WsSocket::pull_from_pool(const OutMessage& message) {
  ClientStream& stream = impl_->ws.next_layer();
  WireLane& lane = stream.lane();
  auto begun = pool_for_own(lane, impl_->ws.get_executor(), impl_->ws.is_open());
  if (auto* answer = std::get_if<std::optional<bool>>(&begun)) co_return *answer;
  const runtime::Executor* pool = std::get_if<runtime::Executor>(&begun);
  const std::size_t size = message.pulled->size();
  auto frames = std::make_shared<PulledFrames>(message.pulled, message.kind == OutMessage::Kind::text,
                                               CLIENT_BUFFER_BYTES);
  lane.own_begins();
  auto [ec, n] = co_await net::async_initiate<decltype(use_tuple), void(error_code, std::size_t)>(
      [&stream, &pool](auto handler, std::shared_ptr<PulledFrames> f) {
        stream.send_pulled(std::move(f), *pool, std::move(handler));
      },
      use_tuple, frames);
  const bool whole = !ec && n == framed_size(size, CLIENT_BUFFER_BYTES) && !frames->failed();
  stream.own_ended(whole ? std::optional<std::size_t>(size) : std::nullopt);
  co_return whole;
}

// The closing handshake on the bare stream, for a connection whose read was
// cut off mid-message: the Close frame, the end of our side, then whatever
// the client still sends is read and dropped until its end of the stream,
// so that the connection ends with the client holding our Close rather than
// a reset. All of it within CLOSE_ANSWER_LIMIT, after which the stream's
// operations are cancelled.
Awaitable<bool> WsSocket::close_bare(std::uint16_t code, std::string_view reason) {
  local_stream::socket& socket = impl_->ws.next_layer().socket();
  if (!impl_->lane().begin_bare_close()) co_return false;
  struct Limit {
    bool done = false;
  };
  auto limit = std::make_shared<Limit>();
  net::steady_timer timer(socket.get_executor(), CLOSE_ANSWER_LIMIT);
  timer.async_wait([limit, &socket](error_code ec) {
    if (ec || limit->done) return;
    error_code ignored;
    socket.cancel(ignored);
  });
  struct Done {
    Limit& l;
    ~Done() { l.done = true; }
  } done{*limit};

  const std::string frame = close_frame(code, reason);
  auto [ec, n] = co_await net::async_write(socket, net::buffer(frame), use_tuple);
  (void)n;
  if (ec) co_return false;
  error_code ignored;
  socket.shutdown(local_stream::socket::shutdown_send, ignored);
  std::array<char, 4096> sink;
  for (;;) {
    auto [read_ec, got] = co_await socket.async_read_some(net::buffer(sink), use_tuple);
    (void)got;
    if (read_ec) break;
  }
  co_return true;
}

Awaitable<bool> WsSocket::write_small(std::span<const OutMessage> messages) {
  if (messages.size() == 1) co_return co_await write(messages[0]);
  const AtOnce done = write_at_once(messages);
  if (done == AtOnce::failed) co_return false;
  if (done == AtOnce::written) co_return true;
  if (done == AtOnce::partly) co_return co_await finish_rest();
  // The socket is full: one by one, each waiting for room.
  for (const OutMessage& message : messages)
    if (!co_await write(message)) co_return false;
  co_return true;
}

bool WsSocket::has_rest() const { return impl_->lane().has_rest(); }

Awaitable<bool> WsSocket::finish_rest() {
  // Rare: the rest, straight after its start, on the socket itself (the
  // stream's own writes wait for it).
  const std::string_view rest = impl_->lane().rest();
  auto [ec, n] = co_await net::async_write(impl_->ws.next_layer().socket(), net::buffer(rest.data(), rest.size()),
                                           use_tuple);
  (void)n;
  impl_->ws.next_layer().rest_written(!ec);
  co_return !ec;
}

WsSocket::AtOnce WsSocket::send_at_once(const OutMessage& message) { return write_at_once(std::span(&message, 1)); }

// A small message is framed here and sent with one non-blocking send: when
// the socket takes it, the message is written without an asynchronous
// operation, whose completion Asio would post to the scheduler (waking the
// other worker thread for every reply). The WebSocket stream is between
// messages whenever `write` is called, and compresses nothing, so a whole
// frame of our own keeps the stream intact. Several small messages queued
// together go out as their frames back to back in the same one send. A
// stream socket of this size of write takes all of it or none on Linux;
// should it take part, the rest is finished before anything else is written
// (`rest` holds it).
WsSocket::AtOnce WsSocket::write_at_once(std::span<const OutMessage> messages) {
  WireLane& lane = impl_->lane();
  switch (lane.begin_own(impl_->ws.is_open())) {
    case WireLane::Begin::now:
      break;
    case WireLane::Begin::later:
      return AtOnce::later;
    case WireLane::Begin::failed:
      return AtOnce::failed;
  }
  const std::string_view frame = lane.frame(messages);
  for (;;) {
    const ssize_t n = ::send(native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return lane.own_sent(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return lane.own_sent(0);
    return AtOnce::failed;
  }
}

void WsSocket::close_now() {
  error_code ignored;
  impl_->ws.next_layer().socket().close(ignored);
  // A write held for a rest that will not be written now fails at once.
  impl_->ws.next_layer().dropped();
}

// ---------------------------------------------------------------------------

struct UnixListener::Impl {
  explicit Impl(runtime::Executor ex) : acceptor(std::move(ex)) {}
  local_stream::acceptor acceptor;
};

UnixListener::UnixListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UnixListener::UnixListener(UnixListener&&) noexcept = default;
UnixListener& UnixListener::operator=(UnixListener&&) noexcept = default;
UnixListener::~UnixListener() = default;

boost::system::result<UnixListener, platform::OsError> UnixListener::adopt(runtime::Executor executor,
                                                                           platform::UniqueFd fd) {
  auto impl = std::make_unique<Impl>(std::move(executor));
  error_code ec;
  impl->acceptor.assign(local_stream(), fd.get(), ec);
  if (ec) return os_error_of(ec);
  fd.release();
  impl->acceptor.non_blocking(true, ec);
  if (ec) return os_error_of(ec);
  return UnixListener(std::move(impl));
}

Awaitable<boost::system::result<platform::UniqueFd, platform::OsError>> UnixListener::accept() {
  auto [ec, socket] = co_await impl_->acceptor.async_accept(use_tuple);
  if (ec == net::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return os_error_of(ec);
  error_code released;
  platform::UniqueFd fd(socket.release(released));
  if (released || !fd) co_return os_error_of(released);
  ::ioctl(fd.get(), FIOCLEX);
  co_return fd;
}

}  // namespace qm::ipc
