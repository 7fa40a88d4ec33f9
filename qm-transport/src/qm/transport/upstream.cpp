// Opening the service's WebSocket: the address and the token are checked,
// then the first-choice handshake is made; when that is refused by an HTTP
// status a second, independent handshake captures the refusal's status and
// body (or, if accepted, carries the link). An accepted link is handed to
// its pump (pump.hpp), on a strand of its own.
//
// The only code that touches Beast streams is in the pieces: any_stream.hpp
// (the stream erasure), resolve.cpp, handshake.cpp, pump.cpp and
// link_silence.cpp (the pump's silence watch).
#include "qm/transport/transport.hpp"

#include "qm/json/fill.hpp"
#include "qm/transport/handshake.hpp"
#include "qm/transport/pump.hpp"
#include "qm/unicode/utf8.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace qm::transport {
namespace {

using detail::Client;
using detail::transient;
namespace net = boost::asio;
using runtime::Awaitable;
using runtime::Executor;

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
  auto first = co_await detail::timed_attempt(transport, *url, Client::first_choice, strand, timeout);
  if (!first) co_return expired();
  if (first->ws) {
    co_return detail::start_pump(*first, strand, Client::first_choice, *transport);
  }
  if (!first->refused) co_return transient(std::move(first->error));

  // Refused by status: ask again with the client that keeps the answer.
  auto second = co_await detail::timed_attempt(transport, *url, Client::second, strand, timeout);
  if (!second) co_return expired();
  if (second->ws) {
    co_return detail::start_pump(*second, strand, Client::second, *transport);
  }
  if (second->refused) {
    co_return LinkError(unicode::to_utf8_lossy(second->body), {}, static_cast<std::uint16_t>(second->status),
                        std::nullopt, false);
  }
  co_return transient(std::move(second->error));
}

}  // namespace qm::transport
