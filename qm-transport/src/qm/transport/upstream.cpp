// Opening the service's WebSocket and pumping it: the only code that touches
// Beast streams. An opening makes the first-choice handshake; when that is
// refused by an HTTP status it makes a second, independent handshake that
// captures the refusal's status and body (or, if accepted, carries the link).
// Each accepted socket is then owned by one pump task on its own strand, with
// one reader task beside it that reads one message at a time and hands it
// over, so that a full incoming queue stops the reading of the socket.
#include "qm/transport/transport.hpp"

#include "qm/json/fill.hpp"
#include "qm/runtime/queue.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/transport/silence_watch.hpp"
#include "qm/transport/tls.hpp"
#include "qm/unicode/utf8.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <atomic>

namespace qm::transport {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using runtime::Awaitable;
using runtime::Executor;

using TlsSocket = net::ssl::stream<tcp::socket>;

// ---------------------------------------------------------------------------
// One stream type for plain and TLS connections, so that the WebSocket
// templates are compiled once rather than once per transport. Each read or
// write passes its handler through type erasure (which keeps the handler's
// executor, allocator and cancellation slot) to the connection underneath.

// A buffer sequence of at most 16 buffers, copied by value into operations.
// A read_some or write_some may transfer fewer bytes than offered, so taking
// only the first 16 buffers of a longer sequence is allowed.
template <class Buffer>
class BufferList {
 public:
  template <class Sequence>
  explicit BufferList(Sequence const& seq) {
    for (auto it = net::buffer_sequence_begin(seq); it != net::buffer_sequence_end(seq) && n_ < buffers_.size(); ++it) {
      buffers_[n_++] = Buffer(*it);
    }
  }
  Buffer const* begin() const { return buffers_.data(); }
  Buffer const* end() const { return buffers_.data() + n_; }

 private:
  std::array<Buffer, 16> buffers_{};
  std::size_t n_ = 0;
};

using IoHandler = net::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = net::any_completion_handler<void(error_code)>;

class AnyStream {
  struct Impl {
    virtual ~Impl() = default;
    virtual Executor executor() = 0;
    virtual void read_some(BufferList<net::mutable_buffer> const& b, IoHandler h) = 0;
    virtual void write_some(BufferList<net::const_buffer> const& b, IoHandler h) = 0;
    virtual void teardown(beast::role_type role, error_code& ec) = 0;
    virtual void async_teardown(beast::role_type role, DoneHandler h) = 0;
    virtual void close(error_code& ec) = 0;
  };

  template <class S>
  struct Holder final : Impl {
    explicit Holder(S s) : stream(std::move(s)) {}
    Executor executor() override { return stream.get_executor(); }
    void read_some(BufferList<net::mutable_buffer> const& b, IoHandler h) override {
      stream.async_read_some(b, std::move(h));
    }
    void write_some(BufferList<net::const_buffer> const& b, IoHandler h) override {
      stream.async_write_some(b, std::move(h));
    }
    // After the closing handshake the connection just ends: the send side
    // is shut, then the socket closed. (TLS gets no close_notify; the
    // WebSocket close frames have already said goodbye.)
    void teardown(beast::role_type, error_code& ec) override {
      error_code ignored;
      beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ignored);
      beast::get_lowest_layer(stream).close(ec);
    }
    void async_teardown(beast::role_type role, DoneHandler h) override {
      error_code ec;
      teardown(role, ec);
      net::post(stream.get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    }
    void close(error_code& ec) override { beast::get_lowest_layer(stream).close(ec); }
    S stream;
  };

 public:
  using executor_type = Executor;

  explicit AnyStream(tcp::socket s) : impl_(std::make_unique<Holder<tcp::socket>>(std::move(s))) {}
  explicit AnyStream(TlsSocket s) : impl_(std::make_unique<Holder<TlsSocket>>(std::move(s))) {}

  executor_type get_executor() const noexcept { return impl_->executor(); }

  template <class Buffers, class Token>
  auto async_read_some(Buffers const& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Impl* impl, BufferList<net::mutable_buffer> b) { impl->read_some(b, std::move(handler)); },
        token, impl_.get(), BufferList<net::mutable_buffer>(buffers));
  }

  template <class Buffers, class Token>
  auto async_write_some(Buffers const& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Impl* impl, BufferList<net::const_buffer> b) { impl->write_some(b, std::move(handler)); },
        token, impl_.get(), BufferList<net::const_buffer>(buffers));
  }

  // Closes the TCP connection underneath at once.
  void close(error_code& ec) { impl_->close(ec); }

  friend void beast_close_socket(AnyStream& s) {
    error_code ignored;
    s.close(ignored);
  }
  [[maybe_unused]] friend void teardown(beast::role_type role, AnyStream& s, error_code& ec) { s.impl_->teardown(role, ec); }
  template <class Handler>
  friend void async_teardown(beast::role_type role, AnyStream& s, Handler&& handler) {
    s.impl_->async_teardown(role, DoneHandler(std::forward<Handler>(handler)));
  }

 private:
  std::unique_ptr<Impl> impl_;
};

using Ws = websocket::stream<AnyStream>;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t SECOND_CLIENT_WRITE_BUFFER = 128 * 1024;

// Which client made the handshake; decides the pump's close mapping.
enum class Client { first_choice, second };

LinkError transient(std::string message) { return LinkError({}, std::move(message), std::nullopt, std::nullopt, true); }

// Visible ASCII, space and tab, and bytes from 128 up; no other control
// character and no DEL.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The executor a new link's socket and pump live on: a fresh strand of the
// caller's io_context, so that pumps run in parallel with their callers.
Executor pump_strand_for(Executor const& caller) {
  using IoExecutor = net::io_context::executor_type;
  if (auto const* s = caller.target<net::strand<IoExecutor>>()) return net::make_strand(s->get_inner_executor());
  if (auto const* io = caller.target<IoExecutor>()) return net::make_strand(*io);
  return net::make_strand(caller);
}

// ---------------------------------------------------------------------------
// Name resolution

using Endpoints = std::vector<tcp::endpoint>;
using Resolved = boost::system::result<Endpoints, std::string>;

// The system resolver runs in a task of its own: it cannot be cancelled, and
// an opening that gives up must not wait for it.
Awaitable<void> resolve_task(std::string host, std::uint16_t port, runtime::BoundedQueue<Resolved>::Sender out) {
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (ec) {
    out.try_send(Resolved(ec.message()));
    co_return;
  }
  Endpoints list;
  for (auto const& r : results) list.push_back(r.endpoint());
  out.try_send(Resolved(std::move(list)));
}

Awaitable<Resolved> resolve(Transport const& t, ServiceUrl const& url) {
  error_code ec;
  auto literal = net::ip::make_address(url.host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(literal, url.port)};
  if (auto const& custom = t.options().resolver) {
    Endpoints list;
    for (ResolvedEndpoint const& e : custom(url.host, url.port)) {
      auto address = net::ip::make_address(e.address, ec);
      if (!ec) list.emplace_back(address, e.port);
    }
    if (list.empty()) co_return Resolved(std::string("failed to lookup address information: Name or service not known"));
    co_return list;
  }
  auto [tx, rx] = runtime::BoundedQueue<Resolved>::create(1);
  runtime::spawn(co_await net::this_coro::executor, resolve_task(url.host, url.port, std::move(tx)), "resolve")
      .detach();
  auto result = co_await rx.recv();
  if (!result) co_return Resolved(std::string("name resolution ended without an answer"));
  co_return std::move(*result);
}

// ---------------------------------------------------------------------------
// One handshake attempt

struct Attempt {
  std::shared_ptr<Ws> ws;  // accepted
  bool refused = false;    // an HTTP answer other than 101
  unsigned status = 0;     // its status (second client only)
  std::string body;        // its body (second client only)
  std::string error;       // any other failure
};

void configure(Ws& ws, Transport const& t, Client which) {
  ws.read_message_max(t.options().max_message_bytes);
  ws.auto_fragment(false);
  if (which == Client::second) ws.write_buffer_bytes(SECOND_CLIENT_WRITE_BUFFER);
  // The opening has its own time limit; the stream's timers stay off.
  websocket::stream_base::timeout opt{websocket::stream_base::none(), websocket::stream_base::none(), false};
  ws.set_option(opt);
  std::string protocol = "bearer, " + t.token();
  std::string agent = t.user_agent();
  // Sec-WebSocket-Protocol, then User-Agent: the order the service sees.
  ws.set_option(websocket::stream_base::decorator([protocol, agent](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, protocol);
    req.set(http::field::user_agent, agent);
  }));
}

Awaitable<void> ws_handshake(std::shared_ptr<Ws> ws, Transport const& t, ServiceUrl const& url, Client which,
                             Attempt& out) {
  configure(*ws, t, which);
  error_code ec;
  if (which == Client::first_choice) {
    std::tie(ec) = co_await ws->async_handshake(url.host_header, url.target, use_tuple);
    if (ec == websocket::error::upgrade_declined) {
      out.refused = true;
      co_return;
    }
  } else {
    websocket::response_type res;
    std::tie(ec) = co_await ws->async_handshake(res, url.host_header, url.target, use_tuple);
    if (ec == websocket::error::upgrade_declined) {
      out.refused = true;
      out.status = res.result_int();
      out.body = std::move(res.body());
      co_return;
    }
  }
  if (ec) {
    out.error = ec.message();
    co_return;
  }
  out.ws = std::move(ws);
}

// A failure caused by cancellation (a time limit, or the caller giving up) is
// not the attempt's own: unwind instead of reporting it.
Awaitable<void> throw_if_cancelled() {
  auto state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none) {
    throw boost::system::system_error(net::error::operation_aborted);
  }
}

Awaitable<Attempt> attempt_once(std::shared_ptr<Transport const> t, ServiceUrl url, Client which,
                                Executor socket_ex);

Awaitable<Attempt> attempt(std::shared_ptr<Transport const> t, ServiceUrl url, Client which, Executor socket_ex) {
  Attempt out = co_await attempt_once(std::move(t), std::move(url), which, std::move(socket_ex));
  if (!out.ws) co_await throw_if_cancelled();
  co_return out;
}

Awaitable<Attempt> attempt_once(std::shared_ptr<Transport const> t, ServiceUrl url, Client which,
                                Executor socket_ex) {
  Attempt out;
  Resolved endpoints = co_await resolve(*t, url);
  if (!endpoints) {
    out.error = endpoints.error();
    co_return out;
  }
  tcp::socket socket(socket_ex);
  auto [cec, ep] = co_await net::async_connect(socket, *endpoints, use_tuple);
  (void)ep;
  if (cec) {
    out.error = cec.message();
    co_return out;
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!url.secure) {
    co_await ws_handshake(std::make_shared<Ws>(AnyStream(std::move(socket))), *t, url, which, out);
    co_return out;
  }
  TlsSocket tls(std::move(socket), t->tls());
  SSL* ssl = tls.native_handle();
  if (std::string why = prepare_tls_connection(ssl, url.host); !why.empty()) {
    out.error = why;
    co_return out;
  }
  auto [hec] = co_await tls.async_handshake(net::ssl::stream_base::client, use_tuple);
  if (hec) {
    std::string refusal = certificate_refusal(ssl);
    out.error = "TLS handshake failed: " + hec.message();
    if (!refusal.empty()) out.error += " (" + refusal + ")";
    co_return out;
  }
  co_await ws_handshake(std::make_shared<Ws>(AnyStream(std::move(tls))), *t, url, which, out);
  co_return out;
}

// An attempt within `timeout` when one is given; nullopt when it ran out.
Awaitable<std::optional<Attempt>> timed_attempt(std::shared_ptr<Transport const> t, ServiceUrl const& url,
                                                Client which, Executor socket_ex,
                                                std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) co_return co_await attempt(t, url, which, socket_ex);
  co_return co_await runtime::with_timeout(*timeout, attempt(t, url, which, socket_ex));
}

// ---------------------------------------------------------------------------
// The pump

// One read of the reader task, handed to the pump.
struct ReadResult {
  bool message = false;
  std::vector<std::uint8_t> payload;  // message
  error_code ec;                      // failure
  std::optional<CloseFrame> close;    // failure by a Close frame (code 0: no code)
};

using ReadQueue = runtime::BoundedQueue<ReadResult>;
using GoQueue = runtime::BoundedQueue<char>;

// When the service was last heard from, as the reader sees it. Time spent
// not reading (while the upstream task has not taken the last message) does
// not count as silence: reading restarts the clock.
//
// Thread safety: atomics; written by the reader task and the control
// callback, read by the silence watch, all on the pump's strand today.
struct Hearing {
  std::atomic<bool> reading{false};
  std::atomic<std::chrono::steady_clock::rep> heard{0};
  // The watch gave up on the link and closed its socket.
  std::atomic<bool> expired{false};

  void now() { heard.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  std::chrono::steady_clock::time_point last() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(heard.load()));
  }
};

// Reads one message, hands it over, and reads the next only when the pump
// says so (after it has queued the message for the upstream task).
// `close_seen` is set by the stream's control callback when a Close frame
// arrives: a read that then fails (in the closing handshake or its
// teardown) still reports that frame. The message is read piece by piece so
// that a large one arriving slowly counts as the service talking.
Awaitable<void> reader_task(std::shared_ptr<Ws> ws, std::shared_ptr<std::atomic<bool>> close_seen,
                            std::shared_ptr<Hearing> hearing, ReadQueue::Sender out, GoQueue::Receiver go) {
  constexpr std::size_t PIECE = 64 * 1024;
  for (;;) {
    beast::flat_buffer buffer;
    hearing->now();
    hearing->reading.store(true);
    error_code ec;
    do {
      auto [read_ec, n] = co_await ws->async_read_some(buffer, PIECE, use_tuple);
      (void)n;
      ec = read_ec;
      hearing->now();
    } while (!ec && !ws->is_message_done());
    hearing->reading.store(false);
    ReadResult r;
    if (ec) {
      r.ec = ec;
      if (ec == websocket::error::closed || close_seen->load()) {
        auto const& reason = ws->reason();
        r.close = CloseFrame{static_cast<std::uint16_t>(reason.code),
                             std::string(reason.reason.data(), reason.reason.size())};
      }
    } else {
      r.message = true;
      auto data = buffer.data();
      auto const* bytes = static_cast<std::uint8_t const*>(data.data());
      r.payload.assign(bytes, bytes + data.size());
    }
    bool failed = !r.message;
    if (!co_await out.send(std::move(r)) || failed) co_return;
    if (!co_await go.recv()) co_return;
  }
}

// Ends a link whose service has gone quiet: once the reader has heard
// nothing for `limit` while reading, closes the connection, which ends a
// pending read and a write stuck on a service that no longer reads.
Awaitable<void> watch_silence(std::shared_ptr<Ws> ws, std::shared_ptr<Hearing> hearing,
                              std::chrono::nanoseconds limit) {
  SilenceWatch watch(limit, runtime::Clock::now());
  // The first look comes at once: a link may start out reading.
  SilenceWatch::Verdict verdict = watch.step(runtime::Clock::now(), hearing->reading.load(), hearing->last());
  while (verdict == SilenceWatch::Verdict::listen) {
    co_await runtime::sleep_until(watch.next());
    verdict = watch.step(runtime::Clock::now(), hearing->reading.load(), hearing->last());
  }
  hearing->expired.store(true);
  error_code ignored;
  beast::get_lowest_layer(*ws).close(ignored);
}

// The link error of a failed read, by client.
LinkError read_failure(ReadResult const& r, Client which) {
  // A message over the link's limit: the document cannot be taken whole, and
  // connecting again would fail the same way. Final, with its own text.
  if (r.ec == websocket::error::message_too_big) return LinkError(r.ec.message(), TOO_LARGE_TEXT, std::nullopt, 1009, false);
  if (r.close) {
    if (which == Client::second) return link_error_from_close(r.close);
    if (r.close->code == 0) return LinkError({}, {}, std::nullopt, 1005, false);
    return LinkError(r.close->reason, {}, std::nullopt, r.close->code, false);
  }
  // The connection ended without a Close frame.
  bool ended = r.ec == net::error::eof || r.ec == net::ssl::error::stream_truncated;
  if (ended && which == Client::second) return LinkError({}, {}, std::nullopt, 1006, false);
  return LinkError(r.ec.message(), {}, std::nullopt, 1006, false);
}

struct PumpSettings {
  std::chrono::nanoseconds ping_interval;
  std::chrono::nanoseconds close_timeout;
  std::chrono::nanoseconds silence_limit;
};

// A write (message or Ping) failed. The read side may know better: the
// service's Close frame or the connection's end may be what broke the
// write. Closing the socket ends the pending read at once; if it then reports
// a failure of its own (a Close frame, an end of stream, an I/O error) that
// is the link's account, otherwise the write's error is. Messages read before
// are still queued, in order.
Awaitable<std::optional<LinkError>> after_write_failure(error_code write_ec, Ws& ws, ReadQueue::Receiver& reads,
                                                        GoQueue::Sender& go, IncomingQueue::Sender& incoming,
                                                        Client which) {
  error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
  for (;;) {
    auto r = co_await reads.recv();
    if (!r) break;
    if (r->message) {
      if (!co_await incoming.send(LinkFrame(std::move(r->payload)))) co_return std::nullopt;
      go.try_send('g');
      continue;
    }
    bool ours = r->ec == net::error::operation_aborted || r->ec == net::error::bad_descriptor;
    if (r->close || !ours) co_return read_failure(*r, which);
    break;
  }
  co_return transient(write_ec.message());
}

Awaitable<void> pump(std::shared_ptr<Ws> ws, PumpEnds ends, Client which, PumpSettings settings) {
  Executor ex = co_await net::this_coro::executor;
  // From here on a closing handshake, either side's, is bounded.
  websocket::stream_base::timeout opt{settings.close_timeout, websocket::stream_base::none(), false};
  ws->set_option(opt);

  auto close_seen = std::make_shared<std::atomic<bool>>(false);
  auto hearing = std::make_shared<Hearing>();
  // Pongs (and the service's own Pings) are signs of life too.
  ws->control_callback([close_seen, hearing](websocket::frame_type kind, beast::string_view) {
    hearing->now();
    if (kind == websocket::frame_type::close) close_seen->store(true);
  });

  auto [read_tx, read_rx] = ReadQueue::create(1);
  auto [go_tx, go_rx] = GoQueue::create(1);
  runtime::Interval ticks(ex, settings.ping_interval, runtime::FirstTick::after_period);
  runtime::ScopedTask reader(runtime::spawn_on(
      ex, reader_task(ws, close_seen, hearing, std::move(read_tx), std::move(go_rx)), "upstream reader"));
  runtime::ScopedTask silence(
      runtime::spawn_on(ex, watch_silence(ws, hearing, settings.silence_limit), "upstream silence"));
  OutgoingQueue::Receiver& outgoing = ends.outgoing;
  IncomingQueue::Sender& incoming = ends.incoming;
  LinkBacklog* backlog = ends.backlog.get();

  std::optional<LinkError> failure;
  bool silent = false;
  while (!failure && !silent) {
    std::size_t which_source = co_await runtime::select(ticks, outgoing, read_rx);
    if (which_source == 0) {
      ticks.try_tick();
      auto [ec] = co_await ws->async_ping({}, use_tuple);
      if (ec) {
        failure = co_await after_write_failure(ec, *ws, read_rx, go_tx, incoming, which);
        silent = !failure;
      }
    } else if (which_source == 1) {
      auto item = outgoing.try_recv();
      if (!item) {
        if (!outgoing.finished()) continue;
        // The upstream task dropped the link: say goodbye, report nothing.
        auto [ec] = co_await ws->async_close(websocket::close_code::normal, use_tuple);
        (void)ec;
        break;
      }
      ws->binary(true);
      auto [ec, n] = co_await ws->async_write(net::buffer(*item), use_tuple);
      (void)n;
      if (backlog) backlog->remove(item->size());
      if (ec) {
        failure = co_await after_write_failure(ec, *ws, read_rx, go_tx, incoming, which);
        silent = !failure;
      }
    } else {
      auto r = read_rx.try_recv();
      if (!r) {
        // The reader ended without a word; cannot happen while it runs.
        if (read_rx.finished()) failure = LinkError({}, {}, std::nullopt, 1006, false);
        continue;
      }
      if (!r->message) {
        failure = read_failure(*r, which);
        break;
      }
      if (!co_await incoming.send(LinkFrame(std::move(r->payload)))) {
        silent = true;  // nobody reads the link any more
        break;
      }
      go_tx.try_send('g');
    }
  }
  // However the closed socket showed up (a failed read or write), a link
  // the silence watch closed is reported as such.
  if (failure && hearing->expired.load()) {
    failure = transient(qm::fill("no answer from the service within {}", timeout_text(settings.silence_limit)));
  }
  silence = runtime::ScopedTask();
  if (failure) co_await incoming.send(std::move(*failure));
  error_code ignored;
  beast::get_lowest_layer(*ws).close(ignored);
}

UpstreamLink start_pump(Attempt& a, Executor const& strand, Client which, Transport const& t) {
  auto [link, ends] = make_link_channels();
  PumpSettings settings{t.options().ping_interval, t.options().close_timeout, t.options().silence_limit};
  runtime::spawn_on(strand, pump(std::move(a.ws), std::move(ends), which, settings), "upstream pump").detach();
  return std::move(link);
}

}  // namespace

// A duration as a number and its unit: 3s, 1.5s, 250ms, 20µs, 7ns.
std::string timeout_text(std::chrono::nanoseconds d) {
  struct Unit {
    std::int64_t ns;
    int digits;
    char const* name;
  };
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  std::int64_t n = d.count() < 0 ? 0 : d.count();
  for (Unit const& u : units) {
    if (n < u.ns && u.ns != 1) continue;
    std::string text = std::to_string(n / u.ns);
    std::int64_t frac = n % u.ns;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<std::size_t>(u.digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      text += "." + f;
    }
    return text + u.name;
  }
  return "0ns";
}

Awaitable<OpenResult> open_upstream_socket(std::shared_ptr<Transport const> transport, std::string address,
                                           std::optional<std::chrono::nanoseconds> timeout) {
  auto url = parse_service_url(address);
  if (!url) co_return transient(qm::fill("bad URL: {}", url.error().text));
  // Checked before anything is sent: a token that would break the request
  // apart (CR, LF, other control bytes) never reaches the wire.
  if (!valid_header_value("bearer, " + transport->token())) co_return transient("the token is not a valid header value");
  if (!url->supported) co_return transient(qm::fill("URL scheme not supported: {}", url->scheme));
  auto expired = [&] { return transient(qm::fill("no answer within {}", timeout_text(*timeout))); };

  Executor caller = co_await net::this_coro::executor;
  Executor strand = pump_strand_for(caller);
  auto first = co_await timed_attempt(transport, *url, Client::first_choice, strand, timeout);
  if (!first) co_return expired();
  if (first->ws) {
    co_return start_pump(*first, strand, Client::first_choice, *transport);
  }
  if (!first->refused) co_return transient(std::move(first->error));

  // Refused by status: ask again with the client that keeps the answer.
  auto second = co_await timed_attempt(transport, *url, Client::second, strand, timeout);
  if (!second) co_return expired();
  if (second->ws) {
    co_return start_pump(*second, strand, Client::second, *transport);
  }
  if (second->refused) {
    co_return LinkError(unicode::to_utf8_lossy(second->body), {}, static_cast<std::uint16_t>(second->status),
                        std::nullopt, false);
  }
  co_return transient(std::move(second->error));
}

}  // namespace qm::transport
