// The decision client's HTTP/1.1 POST over TCP or TLS; see http.hpp. The
// only translation unit of this module that instantiates Asio sockets and
// Beast's HTTP templates.
#include "qm/decision/http.hpp"

#include "qm/decision/exchange.hpp"
#include "qm/runtime/queue.hpp"
#include "qm/runtime/task.hpp"
#include "qm/transport/address.hpp"
#include "qm/transport/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_ref.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <optional>
#include <vector>

namespace qm::decision {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using runtime::Awaitable;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// An abandoned exchange must end by cancellation, not by a failure the
// caller would take for the endpoint's: every failed step checks first.
Awaitable<void> throw_if_cancelled() {
  auto state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none) {
    throw boost::system::system_error(net::error::operation_aborted);
  }
}

HttpAnswer failed(std::string reason) {
  HttpAnswer out;
  out.failure = std::move(reason);
  return out;
}

using Endpoints = std::vector<tcp::endpoint>;

// The system resolver cannot be cancelled: it runs in a task of its own and
// the exchange waits on its answer instead, which it can give up.
Awaitable<void> resolve_task(std::string host, std::uint16_t port,
                             runtime::BoundedQueue<std::optional<Endpoints>>::Sender out) {
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (ec) {
    out.try_send(std::nullopt);
    co_return;
  }
  Endpoints list;
  for (auto const& r : results) list.push_back(r.endpoint());
  out.try_send(std::move(list));
}

Awaitable<std::optional<Endpoints>> resolve(std::string const& host, std::uint16_t port) {
  error_code ec;
  auto literal = net::ip::make_address(host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(literal, port)};
  auto [tx, rx] = runtime::BoundedQueue<std::optional<Endpoints>>::create(1);
  runtime::spawn(co_await net::this_coro::executor, resolve_task(host, port, std::move(tx)), "decide resolve").detach();
  auto result = co_await rx.recv();
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

// Control bytes (other than tab) in the header lines of a head, and bytes
// of a line break other than CRLF, become 0xFF: the parser would refuse the
// whole answer for them, where such a header is only to be ignored (0xFF is
// taken as the value's text, and no value holding it is ever read). The
// status line is left alone: a bad one is a broken answer.
void blank_header_controls(char* head, std::size_t size) {
  const std::string_view text(head, size);
  const std::size_t status_end = text.find("\r\n");
  if (status_end == std::string_view::npos) return;
  for (std::size_t i = status_end + 2; i < size; ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c == '\r' && i + 1 < size && head[i + 1] == '\n') {
      ++i;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      head[i] = static_cast<char>(0xFF);
    }
  }
}

// Reads the next response head into `buffer` (it may hold bytes already),
// fixes its header lines and parses it. Interim (1xx) answers other than
// 101 are read and passed over. The error is the read's or the parser's.
template <class Stream>
Awaitable<error_code> read_final_head(Stream& stream, beast::flat_buffer& buffer,
                                      std::optional<http::response_parser<http::string_body>>& parser) {
  for (;;) {
    auto [rec, head_size] =
        co_await net::async_read_until(stream, beast::ref(buffer), "\r\n\r\n", use_tuple);
    if (rec) co_return rec;
    blank_header_controls(static_cast<char*>(buffer.data().data()), head_size);
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(MAX_RESPONSE_HEAD));
    parser->body_limit(MAX_RESPONSE_BODY);
    // The whole head is buffered: this parses it without reading.
    auto [hec, used] = co_await http::async_read_header(stream, buffer, *parser, use_tuple);
    (void)used;
    const unsigned status = parser->get().result_int();
    if (hec || status < 100 || status > 199 || status == 101) co_return hec;
  }
}

// Writes the request and reads the answer on an open stream.
template <class Stream>
Awaitable<HttpAnswer> exchange(Stream& stream, http::request<http::string_body>& request) {
  auto [wec, written] = co_await http::async_write(stream, request, use_tuple);
  (void)written;
  if (wec) {
    co_await throw_if_cancelled();
    co_return failed("URLError");
  }

  // The buffer's limit bounds a head; the parser takes the body out of it
  // as it comes.
  beast::flat_buffer buffer(MAX_RESPONSE_HEAD);
  std::optional<http::response_parser<http::string_body>> parser;
  const error_code hec = co_await read_final_head(stream, buffer, parser);
  // A Content-Length over the limit stops the parser right after the head,
  // which it has read whole: the status still counts, the body is refused.
  const bool too_long = hec == http::error::body_limit;
  if (hec && !too_long) {
    co_await throw_if_cancelled();
    co_return failed("URLError");
  }
  HttpAnswer out;
  out.status = parser->get().result_int();
  if (out.status < 200 || out.status > 299) {
    out.failure = "http " + std::to_string(out.status);
    co_return out;
  }
  if (too_long) co_return failed("IncompleteRead");
  if (auto it = parser->get().find("Server-Timing"); it != parser->get().end()) {
    std::string_view value(it->value().data(), it->value().size());
    if (is_visible_header_value(value)) out.server_timing = std::string(value);
  }

  auto [bec, body_bytes] = co_await http::async_read(stream, buffer, *parser, use_tuple);
  (void)body_bytes;
  if (bec == net::ssl::error::stream_truncated && parser->need_eof() && !parser->is_done()) {
    // A TLS peer that ends an eof-delimited body without close_notify:
    // the body is whatever came before the end.
    error_code eof;
    parser->put_eof(eof);
    if (!eof) bec = {};
  }
  if (bec) {
    co_await throw_if_cancelled();
    co_return failed("IncompleteRead");
  }
  out.body = parser->release().body();
  co_return out;
}

}  // namespace

bool is_loopback_address(std::string_view host) {
  error_code ec;
  const net::ip::address address = net::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

std::optional<std::string> plain_http_refusal(std::string_view decide_url) {
  auto url = transport::parse_service_url(decide_url);
  if (!url || url->scheme != "http" || is_loopback_address(url->host)) return std::nullopt;
  return "plain http to " + url->host +
         ", which is not a loopback address, would send the token in clear: every decide falls back "
         "(ValueError); use https";
}

Awaitable<HttpAnswer> http_post(net::ssl::context& tls, HttpPost post) {
  // An address with bytes that cannot stand in a request line, or without a
  // scheme, does not make a request at all.
  for (unsigned char c : post.url) {
    if (c <= 0x20 || c == 0x7F) co_return failed("ValueError");
  }
  auto url = transport::parse_service_url(post.url);
  if (!url) co_return failed(url.error().text == "relative URL without a base" ? "ValueError" : "URLError");
  const bool secure = url->scheme == "https";
  if (!secure && url->scheme != "http") co_return failed("URLError");
  // The token goes in clear over plain http: only to this machine.
  if (!secure && !is_loopback_address(url->host)) co_return failed("ValueError");

  http::request<http::string_body> request(http::verb::post, url->target, 11);
  request.set(http::field::host, url->host_header);
  request.set(http::field::authorization, post.authorization);
  request.set(http::field::content_type, "application/json; charset=utf-8");
  request.set(http::field::user_agent, post.user_agent);
  request.set(http::field::connection, "close");
  request.body() = std::move(post.body);
  request.prepare_payload();

  auto endpoints = co_await resolve(url->host, url->port);
  if (!endpoints || endpoints->empty()) {
    co_await throw_if_cancelled();
    co_return failed("URLError");
  }
  tcp::socket socket(co_await net::this_coro::executor);
  auto [cec, endpoint] = co_await net::async_connect(socket, *endpoints, use_tuple);
  (void)endpoint;
  if (cec) {
    co_await throw_if_cancelled();
    co_return failed("URLError");
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!secure) co_return co_await exchange(socket, request);

  net::ssl::stream<tcp::socket> stream(std::move(socket), tls);
  if (!transport::prepare_tls_connection(stream.native_handle(), url->host).empty()) co_return failed("URLError");
  auto [tec] = co_await stream.async_handshake(net::ssl::stream_base::client, use_tuple);
  if (tec) {
    co_await throw_if_cancelled();
    co_return failed("URLError");
  }
  co_return co_await exchange(stream, request);
}

}  // namespace qm::decision
