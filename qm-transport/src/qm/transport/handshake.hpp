// One handshake attempt of an opening: resolve, connect, TLS when the URL
// asks for it, then the WebSocket handshake by one of two clients. The
// first-choice client only learns that a refusal happened; the second
// keeps the refusal's status and body.
#pragma once

#include "qm/transport/any_stream.hpp"
#include "qm/transport/transport.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qm::transport::detail {

// Which client made the handshake; decides the pump's close mapping.
enum class Client { first_choice, second };

// A failure of the link's own making or of the network, with no answer of
// the service in it.
inline LinkError transient(std::string message) {
  return LinkError({}, std::move(message), std::nullopt, std::nullopt, true);
}

struct Attempt {
  std::shared_ptr<Ws> ws;  // accepted
  bool refused = false;    // an HTTP answer other than 101
  unsigned status = 0;     // its status (second client only)
  std::string body;        // its body (second client only)
  std::string error;       // any other failure
};

// An attempt within `timeout` when one is given; nullopt when it ran out.
Awaitable<std::optional<Attempt>> timed_attempt(std::shared_ptr<Transport const> t, ServiceUrl const& url,
                                                Client which, Executor socket_ex,
                                                std::optional<std::chrono::nanoseconds> timeout);

}  // namespace qm::transport::detail
