// A scriptable WebSocket service for the transport tests, on 127.0.0.1 with
// its own thread. Each handshake it receives takes the next plan of its list
// (the last plan repeats): refuse with any HTTP status and body, accept and
// then run a list of steps (send text or binary, ping, close with any code
// and reason or with an empty payload, drop the TCP connection, write raw
// bytes), hang without answering, or drop the connection unanswered. It
// records every request's headers in wire order, the messages, pings and
// Close frames it receives, and counts handshakes.
//
// `TlsFront` puts TLS in front of it: it terminates TLS with a throwaway
// certificate and relays the plain bytes to the server.
//
// Thread safety: the observers may be called from any thread; the server's
// own work runs on its thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::transport::testing {

struct Step {
  enum class Kind { text, binary, ping, close, close_empty, drop, raw, sleep, burst, big };
  Kind kind = Kind::text;
  std::string data;
  std::uint16_t code = 0;
  std::size_t count = 0;
  std::chrono::milliseconds delay{0};

  static Step make(Kind k, std::string data = {}) {
    Step s;
    s.kind = k;
    s.data = std::move(data);
    return s;
  }
  static Step text(std::string s) { return make(Kind::text, std::move(s)); }
  static Step binary(std::string s) { return make(Kind::binary, std::move(s)); }
  static Step ping() { return make(Kind::ping); }
  static Step close(std::uint16_t code, std::string reason = {}) {
    Step s = make(Kind::close, std::move(reason));
    s.code = code;
    return s;
  }
  static Step close_empty() { return make(Kind::close_empty); }
  static Step drop() { return make(Kind::drop); }
  // Bytes written straight to the connection, past the WebSocket layer.
  static Step raw(std::string bytes) { return make(Kind::raw, std::move(bytes)); }
  static Step sleep(std::chrono::milliseconds d) {
    Step s = make(Kind::sleep);
    s.delay = d;
    return s;
  }
  // `n` binary messages whose payloads are the decimal numbers 0 to n-1.
  static Step burst(std::size_t n) {
    Step s = make(Kind::burst);
    s.count = n;
    return s;
  }
  // One binary message of `n` bytes.
  static Step big(std::size_t n) {
    Step s = make(Kind::big);
    s.count = n;
    return s;
  }
};

struct Plan {
  enum class Kind { accept, refuse, hang, drop };
  Kind kind = Kind::accept;
  unsigned status = 101;
  std::string body;
  std::vector<Step> steps;  // after an accepted handshake
  bool read = true;         // keep reading the client's frames after accepting

  static Plan make(Kind k) {
    Plan p;
    p.kind = k;
    return p;
  }
  static Plan accept(std::vector<Step> steps = {}) {
    Plan p = make(Kind::accept);
    p.steps = std::move(steps);
    return p;
  }
  static Plan refuse(unsigned status, std::string body = {}) {
    Plan p = make(Kind::refuse);
    p.status = status;
    p.body = std::move(body);
    return p;
  }
  static Plan hang() { return make(Kind::hang); }
  static Plan drop() { return make(Kind::drop); }
};

struct SeenRequest {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // wire order
  std::string header(std::string const& name) const;       // first match, case-insensitive
};

struct SeenClose {
  std::uint16_t code = 0;
  std::string reason;
};

class WsTestServer {
 public:
  explicit WsTestServer(std::vector<Plan> plans = {Plan::accept()});
  ~WsTestServer();
  WsTestServer(WsTestServer const&) = delete;
  WsTestServer& operator=(WsTestServer const&) = delete;

  std::uint16_t port() const;
  void set_plans(std::vector<Plan> plans);
  // Accept TCP connections but never read from them or answer (a service
  // that is there and says nothing, not even to a TLS hello).
  void set_silent(bool silent);

  std::size_t handshakes() const;
  std::vector<SeenRequest> requests() const;
  std::vector<std::string> messages() const;
  std::size_t pings() const;
  std::vector<std::size_t> ping_payload_sizes() const;
  // For each message, in order: how many Pings (on any connection) came
  // before it. A Ping the client sent before a message is counted in it.
  std::vector<std::size_t> pings_before_messages() const;
  std::vector<SeenClose> closes() const;
  // Connections whose socket has been closed on the server's side (after the
  // client left or a drop step).
  std::size_t connections_ended() const;
  // Client-side port of each accepted TCP connection, in order.
  std::vector<std::uint16_t> peer_ports() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class TlsFront {
 public:
  // Listens on 127.0.0.1, presents `cert_pem` (with `key_pem`) and relays
  // each connection's plain bytes to 127.0.0.1:`backend_port`.
  TlsFront(std::string const& cert_pem, std::string const& key_pem, std::uint16_t backend_port);
  ~TlsFront();
  std::uint16_t port() const;
  std::size_t tls_accepted() const;  // completed TLS handshakes
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Shuts down the sending side of this process's TCP socket whose local port is
// `local_port`, so that its next write fails while reads still work.
bool shutdown_local_socket_writes(std::uint16_t local_port);

}  // namespace qm::transport::testing
