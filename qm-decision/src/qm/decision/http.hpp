// The decision client's HTTP/1.1 client: one POST over a fresh connection
// (plain TCP for http, TLS for https), reading the status, the first
// Server-Timing value and the whole body. Interim 1xx answers (but 101) are
// passed over, and a header holding a control byte is kept but never read.
// Every failure is told apart by the reason the decide operation reports
// for it.
//
// The exchange has no deadline of its own: the caller runs it under one and
// cancels it (a terminal cancellation) when the deadline passes; connecting,
// the TLS handshake, writing and reading all stop at once then. Name
// resolution runs in a task of its own, since the system resolver cannot be
// cancelled, and is abandoned instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qm/runtime/wait.hpp"

namespace boost::asio::ssl {
class context;
}

namespace qm::decision {

// The longest response body read; a longer one fails as "IncompleteRead".
inline constexpr std::size_t MAX_RESPONSE_BODY = 1 << 20;
// The longest response head read (each interim 1xx head on its own); a
// longer one fails as "URLError".
inline constexpr std::size_t MAX_RESPONSE_HEAD = 64 << 10;

struct HttpPost {
  std::string url;            // absolute http or https address
  std::string authorization;  // a checked header value; never logged
  std::string user_agent;
  std::string body;           // sent as application/json; charset=utf-8
};

struct HttpAnswer {
  // Set when the exchange failed: "ValueError" (the address does not make a
  // request, or is plain http to a host that is not a loopback address),
  // "URLError" (no response head: resolution, connection, TLS, an
  // unsupported scheme, a broken connection), "http {status}" (not 2xx; the
  // body is not read) or "IncompleteRead" (the body broke off, is malformed
  // or too long).
  std::optional<std::string> failure;
  unsigned status = 0;
  // The first Server-Timing value, when it holds printable ASCII and tab only.
  std::optional<std::string> server_timing;
  std::string body;
};

// Whether `host` (as parse_service_url gives it: lower case, an IPv6
// literal without brackets) is a loopback address written as such:
// 127.0.0.0/8, ::1, or ::ffff: before a 127.0.0.0/8 address. Host names,
// "localhost" included, are not: what they resolve to is not ours to vouch
// for.
bool is_loopback_address(std::string_view host);

// Why the decide address cannot be used for a request that carries the
// token: a plain http address whose host is not a loopback address (the
// token would cross the network in clear). None for every other address,
// usable or not. Such an address makes every decide fall back with
// "ValueError"; the daemon says why once, at start.
std::optional<std::string> plain_http_refusal(std::string_view decide_url);

// Posts `post`. `tls` is used for https addresses; it trusts the built-in
// roots (tests may add their own CA to the context they pass).
runtime::Awaitable<HttpAnswer> http_post(boost::asio::ssl::context& tls, HttpPost post);

}  // namespace qm::decision
