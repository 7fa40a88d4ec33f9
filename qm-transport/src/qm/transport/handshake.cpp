#include "qm/transport/handshake.hpp"

#include "qm/runtime/timer.hpp"
#include "qm/transport/resolve.hpp"
#include "qm/transport/tls.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qm::transport::detail {
namespace {

// What a client masks and hands the socket at a time. Neither client cuts a
// message into frames, so this changes the number of writes, not the
// bytes: a 16 MiB update goes out in 128 writes rather than 4,096 of the
// library's default 4 KiB, each a turn of the worker the link runs on.
constexpr std::size_t CLIENT_WRITE_BUFFER = 128 * 1024;

void configure(Ws& ws, Transport const& t) {
  ws.read_message_max(t.options().max_message_bytes);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(CLIENT_WRITE_BUFFER);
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
  configure(*ws, t);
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

}  // namespace

Awaitable<std::optional<Attempt>> timed_attempt(std::shared_ptr<Transport const> t, ServiceUrl const& url,
                                                Client which, Executor socket_ex,
                                                std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) co_return co_await attempt(t, url, which, socket_ex);
  std::shared_ptr<LinkClock> clock = t->options().link_clock ? t->options().link_clock : runtime::steady_timer_clock();
  const runtime::TimePoint deadline = runtime::saturating_add(clock->now(), *timeout);
  co_return co_await runtime::with_deadline(std::move(clock), deadline, attempt(t, url, which, socket_ex));
}

}  // namespace qm::transport::detail
