// A one-shot scripted HTTP server on loopback for the decision client's
// tests: it accepts one connection (plain or TLS), reads one request, writes
// the scripted bytes and keeps what it read.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <string>
#include <thread>

namespace qm::decision::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;
inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// What the server does with the one connection it accepts.
struct Script {
  std::string answer;        // bytes written after the request was read
  bool close_after = true;   // end the connection after the answer
  bool reset_at_once = false;
};

// A one-shot loopback server on its own io_context thread; keeps the
// request it read.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script, net::ssl::context* tls = nullptr)
      : script_(std::move(script)), tls_(tls), acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(io_, serve(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string request() { return request_.get_future().get(); }

 private:
  template <class Stream>
  net::awaitable<void> talk(Stream& stream) {
    net::streambuf buf;
    auto [ec, n] = co_await net::async_read_until(stream, buf, "\r\n\r\n", use_tuple);
    std::string head(net::buffers_begin(buf.data()), net::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    std::string body(net::buffers_begin(buf.data()), net::buffers_end(buf.data()));
    while (!ec && body.size() < length) {
      char chunk[4096];
      std::size_t got;
      std::tie(ec, got) = co_await stream.async_read_some(net::buffer(chunk), use_tuple);
      body.append(chunk, got);
    }
    request_.set_value(head + body);
    auto [wec, w] = co_await net::async_write(stream, net::buffer(script_.answer), use_tuple);
    (void)wec;
    (void)w;
    if (!script_.close_after) co_await net::steady_timer(io_, std::chrono::hours(1)).async_wait(use_tuple);
  }

  net::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return;
    if (script_.reset_at_once) {
      socket.set_option(net::socket_base::linger(true, 0));
      socket.close();
      request_.set_value("");
      co_return;
    }
    if (tls_ == nullptr) {
      co_await talk(socket);
      co_return;
    }
    net::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [hec] = co_await stream.async_handshake(net::ssl::stream_base::server, use_tuple);
    if (hec) {
      request_.set_value("");
      co_return;
    }
    co_await talk(stream);
  }

  Script script_;
  net::ssl::context* tls_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::promise<std::string> request_;
  std::thread thread_;
};

inline std::string ok_answer(std::string body, std::string extra_headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace qm::decision::testing
