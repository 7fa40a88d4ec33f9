// The scriptable test service and its TLS front (see ws_test_server.hpp).
#include "ws_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <strings.h>
#include <thread>

namespace qm::transport::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;
using boost::system::error_code;

// Two loopback helpers, each running one io_context on one thread it owns. In the WebSocket
// service an accept loop spawns a session coroutine per connection; the session reads the upgrade
// request, takes a plan and acts on it, and an accepted connection then runs its steps while a
// second coroutine may read from the same stream. What the sessions see goes into vectors guarded
// by a mutex, and the observer methods copy it out under that lock. The TLS helper has the same
// shape, but its sessions only relay bytes between a client and a backend port. Both destructors
// depend on a fixed teardown order. The last function works on the process's own descriptors and
// uses neither helper.
std::string SeenRequest::header(std::string const& name) const {
  for (auto const& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}


struct WsTestServer::Impl : std::enable_shared_from_this<Impl> {
  // Pending handlers hold the Impl; the context is destroyed apart from it
  // so that its shutdown can release them.
  std::unique_ptr<net::io_context> ioc_owner = std::make_unique<net::io_context>();
  // A reference rather than an access through the pointer: the destructor moves ioc_owner out, and
  // the context object itself stays where it is. The order of these members matters, since each
  // initializer uses the one before it.
  net::io_context& ioc = *ioc_owner;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  // Guards every field below it. The sessions write on the server thread while tests read and set
  // from theirs; it is mutable so that the const observers can lock it.
  mutable std::mutex mu;
  std::vector<Plan> plans;
  // Index of the next plan, not a running total: set_plans puts it back to 0.
  std::size_t handshakes = 0;
  std::vector<SeenRequest> requests;
  std::vector<std::string> messages;
  // One entry per Ping, holding its payload size, so the vector's length is the Ping count.
  std::vector<std::size_t> pings;
  std::vector<std::size_t> pings_before_messages;
  std::vector<SeenClose> closes;
  // Raised by reader when a read fails or the connection closes. Connections that never get a
  // reader (refused, hung, dropped unanswered, or accepted with read off) do not count here.
  std::size_t ended = 0;
  std::vector<std::uint16_t> peer_ports;
  bool silent = false;

  using Ws = websocket::stream<tcp::socket>;

  // Records the request and picks its plan under one lock, so the two stay in step. The index is
  // clamped to the last plan: with two plans, handshakes 0, 1, 2 and 3 take plans 0, 1, 1 and 1.
  // An empty list means a plain accept, which also keeps size() - 1 from wrapping around.
  Plan take_plan(SeenRequest req) {
    std::lock_guard lock(mu);
    std::size_t i = handshakes++;
    requests.push_back(std::move(req));
    if (plans.empty()) return Plan::accept();
    return plans[std::min(i, plans.size() - 1)];
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      // as_tuple delivers errors as values instead of exceptions, so a failed accept ends the loop
      // quietly. No later connection is accepted after that.
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        error_code pe;
        auto ep = sock.remote_endpoint(pe);
        // A client that is already gone has no remote endpoint; the 0 keeps one entry per accepted
        // connection. The port is recorded before the session starts, so silent connections are
        // listed too.
        peer_ports.push_back(pe ? 0 : ep.port());
      }
      // Detached, so a hanging session does not hold up the next accept.
      net::co_spawn(ioc, session(shared_from_this(), std::move(sock)), net::detached);
    }
  }

  // Static, with the owner passed by value: the coroutine frame then holds its own reference, and
  // the Impl outlives every suspension of the session.
  static net::awaitable<void> session(std::shared_ptr<Impl> self, tcp::socket sock) {
    bool silent;
    {
      // The flag is copied in a scope of its own so that the mutex is not held across a co_await.
      // A later set_silent does not affect a connection that has passed this point.
      std::lock_guard lock(self->mu);
      silent = self->silent;
    }
    if (silent) {
      // The suspended frame owns the socket, so waiting here is what keeps the connection open
      // with nothing read from it.
      net::steady_timer t(sock.get_executor(), std::chrono::hours(1));
      co_await t.async_wait(net::as_tuple(net::use_awaitable));
      co_return;
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, net::as_tuple(net::use_awaitable));
    (void)n;
    if (ec) co_return;
    // The strings are copied out because req must stay whole: async_accept needs it further down.
    SeenRequest seen;
    seen.target = std::string(req.target());
    for (auto const& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    Plan plan = self->take_plan(std::move(seen));

    switch (plan.kind) {
      case Plan::Kind::hang: {
        net::steady_timer t(sock.get_executor(), std::chrono::hours(1));
        co_await t.async_wait(net::as_tuple(net::use_awaitable));
        co_return;
      }
      case Plan::Kind::drop:
        // The client sees the connection end without any HTTP response.
        sock.close();
        co_return;
      case Plan::Kind::refuse: {
        http::response<http::string_body> res{static_cast<http::status>(plan.status), 11};
        res.set(http::field::connection, "close");
        res.body() = plan.body;
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        res.prepare_payload();
        co_await http::async_write(sock, res, net::as_tuple(net::use_awaitable));
        error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        // Give the client time to read before the socket goes.
        net::steady_timer t(sock.get_executor(), std::chrono::milliseconds(200));
        co_await t.async_wait(net::as_tuple(net::use_awaitable));
        co_return;
      }
      case Plan::Kind::accept:
        break;
    }

    // Shared because reader and run_steps work on the same stream, and either may finish last.
    auto ws = std::make_shared<Ws>(std::move(sock));
    // Zero lifts Beast's limit on the size of an incoming message.
    ws->read_message_max(0);
    // Must be set before async_accept, which builds the response. The subprotocol is added
    // whatever the client offered.
    ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, "bearer");
    }));
    std::weak_ptr<Impl> weak = self;
    // Beast calls this from inside a read operation, so Pings are recorded only while reader is
    // running; a plan with read off records none. The weak pointer keeps the stored callback from
    // extending the Impl's life. Close frames are left to reader.
    ws->control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::ping) return;
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->pings.push_back(payload.size());
      }
    });
    // The request has already been taken off the socket, so this overload answers the given one
    // instead of reading another.
    auto [aec] = co_await ws->async_accept(req, net::as_tuple(net::use_awaitable));
    if (aec) co_return;
    // Started before the steps so that the client's frames are handled while the steps write.
    // Beast allows one read and one write to be outstanding at the same time. Once this session
    // returns, the reader's reference keeps the stream alive.
    if (plan.read) net::co_spawn(ws->get_executor(), reader(self, ws), net::detached);
    co_await run_steps(self, ws, plan.steps);
    if (!plan.read) {
      // Keep the connection open, silent, until the server goes.
      net::steady_timer t(ws->get_executor(), std::chrono::hours(1));
      co_await t.async_wait(net::as_tuple(net::use_awaitable));
    }
  }

  static net::awaitable<void> reader(std::shared_ptr<Impl> self, std::shared_ptr<Ws> ws) {
    for (;;) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws->async_read(b, net::as_tuple(net::use_awaitable));
      (void)n;
      // Taken after the await and released at the end of each pass, so the lock is never held
      // while the coroutine is suspended.
      std::lock_guard lock(self->mu);
      if (ec) {
        // This error means a WebSocket close handshake took place, so there is a code and reason
        // to keep. Other endings, such as a bare TCP end, raise only the ended count.
        if (ec == websocket::error::closed) {
          self->closes.push_back({static_cast<std::uint16_t>(ws->reason().code),
                                  std::string(ws->reason().reason.c_str())});
        }
        ++self->ended;
        co_return;
      }
      self->messages.push_back(beast::buffers_to_string(b.data()));
      // Runs parallel to messages. Ping, message, Ping, message on a fresh server gives 1, 2: each
      // entry is the running total, not the Pings since the previous message.
      self->pings_before_messages.push_back(self->pings.size());
    }
  }

  // Runs the steps strictly in order, each awaited before the next, and gives up at the first one
  // that reports an error. The steps are taken by value so that they live in the coroutine frame
  // as long as the buffers that point into them.
  static net::awaitable<void> run_steps([[maybe_unused]] std::shared_ptr<Impl> self, std::shared_ptr<Ws> ws,
                                        std::vector<Step> steps) {
    for (auto const& s : steps) {
      error_code ec;
      switch (s.kind) {
        case Step::Kind::text:
          ws->text(true);
          std::tie(ec, std::ignore) =
              co_await ws->async_write(net::buffer(s.data), net::as_tuple(net::use_awaitable));
          break;
        case Step::Kind::binary:
          ws->binary(true);
          std::tie(ec, std::ignore) =
              co_await ws->async_write(net::buffer(s.data), net::as_tuple(net::use_awaitable));
          break;
        case Step::Kind::burst:
          ws->binary(true);
          // A failed write ends the burst at once, and the check after the switch then ends the
          // whole list.
          for (std::size_t i = 0; i < s.count && !ec; ++i) {
            std::string p = std::to_string(i);
            std::tie(ec, std::ignore) =
                co_await ws->async_write(net::buffer(p), net::as_tuple(net::use_awaitable));
          }
          break;
        case Step::Kind::big: {
          ws->binary(true);
          std::string p(s.count, 'x');
          std::tie(ec, std::ignore) =
              co_await ws->async_write(net::buffer(p), net::as_tuple(net::use_awaitable));
          break;
        }
        case Step::Kind::ping:
          std::tie(ec) = co_await ws->async_ping({}, net::as_tuple(net::use_awaitable));
          break;
        case Step::Kind::close:
          std::tie(ec) = co_await ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(s.code), s.data),
                                                   net::as_tuple(net::use_awaitable));
          break;
        case Step::Kind::close_empty:
          // A default close_reason carries no code, so the Close frame goes out with an empty
          // payload.
          std::tie(ec) =
              co_await ws->async_close(websocket::close_reason{}, net::as_tuple(net::use_awaitable));
          break;
        case Step::Kind::drop: {
          // A plain FIN, then read until the client closes its end: closing
          // with the client's late bytes (a Pong) unread would make the
          // kernel answer with a reset instead, and the client would see a
          // reset where the test means an ordinary drop. Bounded, in case a
          // client never closes.
          auto& tcp = beast::get_lowest_layer(*ws);
          error_code ignored;
          tcp.shutdown(tcp::socket::shutdown_send, ignored);
          net::steady_timer bound(tcp.get_executor(), std::chrono::seconds(5));
          // On expiry the cancel makes the pending read below fail, which ends its loop. When the
          // timer is cancelled first, the handler gets an error and leaves the socket alone.
          bound.async_wait([&tcp](error_code e) {
            if (!e) tcp.cancel();
          });
          char sink[4096];
          for (;;) {
            auto [read_ec, n] = co_await tcp.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
            if (read_ec) break;
          }
          bound.cancel();
          tcp.close(ignored);
          // Any steps after a drop are skipped, as the socket is closed.
          co_return;
        }
        case Step::Kind::raw:
          // Writing to the next layer adds no frame header, so a test can send malformed or
          // partial frames.
          std::tie(ec, std::ignore) = co_await net::async_write(ws->next_layer(), net::buffer(s.data),
                                                                net::as_tuple(net::use_awaitable));
          break;
        case Step::Kind::sleep: {
          net::steady_timer t(ws->get_executor(), s.delay);
          co_await t.async_wait(net::as_tuple(net::use_awaitable));
          break;
        }
      }
      if (ec) co_return;
    }
  }
};

// Port 0 lets the kernel pick a free port, which port() reads back. The socket is already
// listening when the constructor returns, so a client can connect at once. The plans need no lock
// here because the thread does not exist yet.
WsTestServer::WsTestServer(std::vector<Plan> plans) : impl_(std::make_shared<Impl>()) {
  impl_->plans = std::move(plans);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts: run() returns immediately when the context has no work.
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// Stop and join come first so that no handler is running during teardown. Suspended sessions hold
// references to the Impl, and the context holds those sessions; if the Impl still owned the
// context, neither would ever be freed. With the context moved to a local, resetting impl_ drops
// this object's reference, and destroying the context then destroys the frames and releases
// theirs.
WsTestServer::~WsTestServer() {
  impl_->ioc.stop();
  impl_->thread.join();
  auto ioc = std::move(impl_->ioc_owner);
  impl_.reset();
  ioc.reset();
}

std::uint16_t WsTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void WsTestServer::set_plans(std::vector<Plan> plans) {
  std::lock_guard lock(impl_->mu);
  impl_->plans = std::move(plans);
  // The next handshake starts at the first new plan. What was recorded so far is kept.
  impl_->handshakes = 0;
}

void WsTestServer::set_silent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = silent;
}

std::size_t WsTestServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  // Counts recorded requests because the handshakes field restarts with every set_plans. Refused,
  // hung and dropped requests are included; silent connections are not.
  return impl_->requests.size();
}
std::vector<SeenRequest> WsTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
std::vector<std::string> WsTestServer::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}
std::size_t WsTestServer::pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings.size();
}
std::vector<std::size_t> WsTestServer::ping_payload_sizes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}
std::vector<std::size_t> WsTestServer::pings_before_messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings_before_messages;
}
std::vector<SeenClose> WsTestServer::closes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closes;
}
std::size_t WsTestServer::connections_ended() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}
std::vector<std::uint16_t> WsTestServer::peer_ports() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peer_ports;
}

// ---------------------------------------------------------------------------

struct TlsFront::Impl : std::enable_shared_from_this<Impl> {
  std::unique_ptr<net::io_context> ioc_owner = std::make_unique<net::io_context>();
  net::io_context& ioc = *ioc_owner;
  net::ssl::context ctx{net::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::uint16_t backend_port = 0;
  std::thread thread;
  // Guards only accepted. The backend port and the TLS context are set before the thread starts
  // and are not changed afterwards.
  mutable std::mutex mu;
  std::size_t accepted = 0;

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      net::co_spawn(ioc, relay(shared_from_this(), std::move(sock)), net::detached);
    }
  }

  using Tls = net::ssl::stream<tcp::socket>;

  // The backend is contacted only after the TLS handshake succeeds, so a client that rejects the
  // certificate never reaches it. The handshake is counted before that connection is tried, so the
  // count rises even if the backend refuses.
  static net::awaitable<void> relay(std::shared_ptr<Impl> self, tcp::socket sock) {
    auto tls = std::make_shared<Tls>(std::move(sock), self->ctx);
    auto [hec] = co_await tls->async_handshake(net::ssl::stream_base::server, net::as_tuple(net::use_awaitable));
    if (hec) co_return;
    {
      std::lock_guard lock(self->mu);
      ++self->accepted;
    }
    auto plain = std::make_shared<tcp::socket>(self->ioc);
    auto [cec] = co_await plain->async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), self->backend_port), net::as_tuple(net::use_awaitable));
    if (cec) co_return;
    // The two directions run as separate coroutines sharing both sockets, so a quiet direction
    // does not block the other.
    net::co_spawn(self->ioc, up(tls, plain), net::detached);
    co_await down(tls, plain);
  }

  // client -> service
  static net::awaitable<void> up(std::shared_ptr<Tls> tls, std::shared_ptr<tcp::socket> plain) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await tls->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      if (ec) break;
      // Writes all n bytes before the next read, so the buffer can be reused and a slow service
      // slows the client down.
      auto [wec, m] = co_await net::async_write(*plain, net::buffer(buf, n), net::as_tuple(net::use_awaitable));
      (void)m;
      if (wec) break;
    }
    error_code ignored;
    // Passes the client's end of stream on as a half-close; down can still deliver what the
    // service has left to send.
    plain->shutdown(tcp::socket::shutdown_send, ignored);
  }

  // service -> client; when the service goes, the client's connection drops
  static net::awaitable<void> down(std::shared_ptr<Tls> tls, std::shared_ptr<tcp::socket> plain) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await plain->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      if (ec) break;
      auto [wec, m] = co_await net::async_write(*tls, net::buffer(buf, n), net::as_tuple(net::use_awaitable));
      (void)m;
      if (wec) break;
    }
    error_code ignored;
    // Closes the TCP socket under TLS without a TLS shutdown, so the client sees a dropped
    // connection. It also makes a read still pending in up fail, which ends that coroutine.
    tls->lowest_layer().close(ignored);
    plain->close(ignored);
  }
};

// The credentials are loaded before the listener opens; these overloads throw on bad PEM, so the
// constructor then fails without starting a thread.
TlsFront::TlsFront(std::string const& cert_pem, std::string const& key_pem, std::uint16_t backend_port)
    : impl_(std::make_shared<Impl>()) {
  impl_->backend_port = backend_port;
  impl_->ctx.use_certificate_chain(net::buffer(cert_pem));
  impl_->ctx.use_private_key(net::buffer(key_pem), net::ssl::context::pem);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// Same order as in ~WsTestServer, for the same reason: suspended relays hold the Impl.
TlsFront::~TlsFront() {
  impl_->ioc.stop();
  impl_->thread.join();
  auto ioc = std::move(impl_->ioc_owner);
  impl_.reset();
  ioc.reset();
}

std::uint16_t TlsFront::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t TlsFront::tls_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

bool shutdown_local_socket_writes(std::uint16_t local_port) {
  // Tries descriptor numbers in turn, starting after the three standard streams. getsockname fails
  // for numbers that are closed or not sockets, and those are skipped.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != local_port) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    // Fails for a socket with no peer, which rules out a listener on the same port number.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    // The server's accepted socket has the service port as its local port,
    // so a match on the client's port is the client's own socket.
    return ::shutdown(fd, SHUT_WR) == 0;
  }
  return false;
}

}  // namespace qm::transport::testing
