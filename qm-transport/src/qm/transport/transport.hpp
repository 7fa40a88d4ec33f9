// The service transport: turns a (room, surface kind) pair into an open
// WebSocket link to the collaboration service. It tries a mapped realtime
// host first when one is configured, acceptable and not recently failed,
// and otherwise, or after that attempt fails, the API host itself. The
// session layer sees it only through `Connector`.
//
// Thread safety: a Transport is built once and shared; every field is
// read-only after construction except the failed-host memory, which has its
// own mutex. Any number of connects may run at once, on any threads.
#pragma once

#include "qm/runtime/wait.hpp"
#include "qm/transport/address.hpp"
#include "qm/transport/link.hpp"
#include "qm/transport/link_clock.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace qm::transport {

// How long a failed realtime host is skipped.
inline constexpr std::chrono::seconds BAD_HOST_MEMORY{300};
// Answer timeout of a realtime attempt.
inline constexpr std::chrono::seconds REALTIME_ANSWER_TIMEOUT{3};
// Answer timeout of the API host's attempt: name resolution, TCP, TLS and
// the WebSocket handshake (each of the two handshakes afresh). A service
// that accepts the connection and then says nothing must not hold the
// session's upstream task for ever; expiry is a transient failure.
inline constexpr std::chrono::seconds API_ANSWER_TIMEOUT{10};

// A numeric address and port to connect to, as a resolver gives them.
struct ResolvedEndpoint {
  std::string address;
  std::uint16_t port = 0;
};

// Name resolution that tests may replace: (host, port) -> endpoints, or an
// empty list when the name is unknown. Called from any thread, possibly by
// several connects at once.
using Resolver = std::function<std::vector<ResolvedEndpoint>(std::string const& host, std::uint16_t port)>;

// Settings that tests shorten or replace; the defaults are the daemon's.
struct TransportOptions {
  std::chrono::nanoseconds realtime_answer_timeout = REALTIME_ANSWER_TIMEOUT;
  std::chrono::nanoseconds api_answer_timeout = API_ANSWER_TIMEOUT;
  std::chrono::nanoseconds bad_host_memory = BAD_HOST_MEMORY;
  std::chrono::nanoseconds ping_interval = PING_INTERVAL;
  // A link that hears nothing from the service for this long while reading
  // is lost (a transient failure).
  std::chrono::nanoseconds silence_limit = SILENCE_LIMIT;
  // How long the pump waits for the service to answer its own Close frame,
  // and how long a closing handshake the service started may take.
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(5);
  std::size_t max_message_bytes = MAX_MESSAGE_BYTES;
  // The clock of the handshakes' answer timeouts and of the links' Pings
  // and silence watches (null: the steady clock).
  std::shared_ptr<LinkClock> link_clock;
  // Monotonic clock of the failed-host memory (default: steady_clock); called
  // from any thread.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Default: the system's resolver.
  Resolver resolver;
};

class Transport {
 public:
  // `tls` must trust exactly the built-in roots (make_tls_client_context);
  // only tests add a root of their own.
  Transport(std::string api_root, std::string token, std::string user_agent, RealtimeHosts realtime_hosts,
            std::shared_ptr<boost::asio::ssl::context> tls, TransportOptions options = {});

  std::string const& api_root() const { return api_root_; }
  std::string const& token() const { return token_; }
  std::string const& user_agent() const { return user_agent_; }
  RealtimeHosts const& realtime_hosts() const { return realtime_hosts_; }
  boost::asio::ssl::context& tls() const { return *tls_; }
  TransportOptions const& options() const { return options_; }

  // The realtime host to try for `api_host`, or none: no mapping, a mapping
  // to itself, an unacceptable host, or a host that failed less than the
  // memory time ago (an older failure is forgotten here).
  std::optional<std::string> realtime_host_for(std::string_view api_host);
  // Records a failed attempt on `rt` now (overwriting an earlier one).
  void record_bad_host(std::string const& rt);

  std::chrono::steady_clock::time_point now() const;

 private:
  std::string api_root_;
  std::string token_;
  std::string user_agent_;
  RealtimeHosts realtime_hosts_;
  std::mutex bad_hosts_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> bad_hosts_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  TransportOptions options_;
};

// A failed connect: the link error of the attempt reported, and the address
// tried (empty for an address error). The address never carries user
// information.
struct RoomConnectError {
  RoomConnectError() = default;
  RoomConnectError(LinkError e, std::string url_)
      : detail(std::move(e.detail)),
        message(std::move(e.message)),
        status(e.status),
        close(e.close),
        transient(e.transient),
        url(std::move(url_)) {}

  std::string detail;
  std::string message;
  std::optional<std::uint16_t> status;
  std::optional<std::uint16_t> close;
  bool transient = false;
  std::string url;

  LinkError link_error() const { return LinkError(detail, message, status, close, transient); }
  friend bool operator==(RoomConnectError const&, RoomConnectError const&) = default;
};

[[noreturn]] void throw_exception_from_error(RoomConnectError const& e, boost::source_location const& loc);

using ConnectResult = boost::system::result<UpstreamLink, RoomConnectError>;
using OpenResult = boost::system::result<UpstreamLink, LinkError>;

// Opens one WebSocket to `address` with the transport's token, user agent
// and TLS settings, within `timeout` when one is given; starts the link's
// pump on success. Must be awaited on a strand.
runtime::Awaitable<OpenResult> open_upstream_socket(std::shared_ptr<Transport const> transport,
                                                    std::string address,
                                                    std::optional<std::chrono::nanoseconds> timeout);

// A time limit as the "no answer within {}" text shows it: a number and its
// unit, "s" from one second up (3s, 1.5s), else "ms", "\u00b5s" or "ns".
std::string timeout_text(std::chrono::nanoseconds d);

// The whole connect for one room and kind: the realtime host first when one
// applies, then the API host. Abandoning it (cancelling the awaiting task)
// releases everything and records no failed host.
runtime::Awaitable<ConnectResult> connect_room(std::shared_ptr<Transport> transport, std::string room,
                                               std::string kind);

// The text of a failed connect, as logged and shown to clients.
std::string describe_connect_error(RoomConnectError const& error);

// What the session layer holds to reach the service.
class Connector {
 public:
  virtual ~Connector() = default;
  // Copies room and kind; the operation keeps what it needs alive itself.
  virtual runtime::Awaitable<ConnectResult> connect(std::string room, std::string kind) = 0;
};

// The daemon's connector: connect_room over a shared Transport.
std::shared_ptr<Connector> make_connector(std::shared_ptr<Transport> transport);

}  // namespace qm::transport
