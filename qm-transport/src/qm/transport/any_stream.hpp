// The stream under the upstream WebSocket, shared by the opening
// (handshake.cpp) and the pump (pump.cpp).
#pragma once

#include "qm/runtime/task.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <memory>

namespace qm::transport::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using runtime::Awaitable;
using runtime::Executor;

using TlsSocket = net::ssl::stream<tcp::socket>;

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

}  // namespace qm::transport::detail
