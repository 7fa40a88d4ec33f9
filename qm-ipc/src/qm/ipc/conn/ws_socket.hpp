// The workspace socket's two kinds of runtime sockets, behind plain
// interfaces so that Asio's socket types and Beast's WebSocket templates stay
// in one translation unit (ws_socket.cpp):
//
// - `UnixListener`: the listening Unix socket, taken over as a descriptor and
//   registered with the runtime; `accept` gives connected descriptors.
// - `WsSocket`: one connected client as a WebSocket (server role) with the
//   daemon's fixed settings: messages and frames up to 64 MiB, 128 KiB
//   buffers, large messages sent from the offload pool (those whose payload
//   is pulled made there a frame at a time), no cap on
//   data waiting to be written, unmasked client frames
//   refused as a protocol error. The size limit is counted here rather than
//   left to the WebSocket library, so that an oversized message is reported
//   to the caller (who closes with 1009 and its own reason) instead of being
//   closed by the library with an empty reason.
//
// Thread safety: a WsSocket belongs to one strand (the executor given to
// `adopt`); every call must be made from a coroutine running there. At most
// one `read_message` and one `write` may be in flight at once (a reader task
// and a writer task), as the WebSocket library allows. Cancelling a read
// leaves the socket unusable: cancel only to abandon the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "qm/ipc/conn/conn_clock.hpp"
#include "qm/ipc/conn/write_machine.hpp"
#include "qm/platform/fd.hpp"
#include "qm/platform/os_error.hpp"
#include "qm/runtime/growing_buffer.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::ipc {

// Largest message, and largest frame, accepted from a local client.
inline constexpr std::size_t MAX_CLIENT_MESSAGE_BYTES = 64u * 1024 * 1024;
// Read chunk and write buffer of a client WebSocket.
inline constexpr std::size_t CLIENT_BUFFER_BYTES = 128u * 1024;
// Unfinished incoming messages: what all connections of a server together
// may hold of messages not yet complete, and how long one message may take
// to arrive once it has begun. Past either the read ends with `refused`
// (1013 or 1008).
struct UnfinishedLimits {
  std::size_t total_bytes = 256u * 1024 * 1024;
  std::chrono::milliseconds time{30000};
};

// What the client sockets of one server share: the limits of unfinished
// messages, the bytes of such messages they hold now, and the clock of the
// time limit.
//
// Thread safety: any thread; the count is atomic and the rest never changes.
class ClientSockets {
 public:
  // Null `clock`: the steady clock.
  explicit ClientSockets(UnfinishedLimits limits = {}, std::shared_ptr<ConnClock> clock = nullptr);

  const UnfinishedLimits limits;
  const std::shared_ptr<ConnClock> clock;

  // Bytes of unfinished incoming messages held now, over all connections.
  std::size_t unfinished_bytes() const { return unfinished_.load(); }
  // Counts `n` more such bytes; false when all connections together now
  // hold more than the limit.
  bool hold_unfinished(std::size_t n) { return unfinished_.fetch_add(n) + n <= limits.total_bytes; }
  void release_unfinished(std::size_t n) { unfinished_.fetch_sub(n); }

 private:
  std::atomic<std::size_t> unfinished_{0};
};

// How long a close we start waits for the client's answering Close (and the
// end of its stream) before the socket is dropped anyway.
inline constexpr std::chrono::milliseconds CLOSE_ANSWER_LIMIT{1000};

// How a client's message grows as it is read: in place up to 256 KiB, then
// in blocks made on the offload pool (see growing_buffer.hpp).
inline constexpr runtime::Growth CLIENT_MESSAGE_GROWTH{256u * 1024, CLIENT_BUFFER_BYTES, MAX_CLIENT_MESSAGE_BYTES + 1};

// One message (or the end) read from a client.
struct InMessage {
  enum class Kind {
    text,
    binary,
    too_large,  // a message or frame over MAX_CLIENT_MESSAGE_BYTES; nothing more is read
    refused,    // an unfinished message past UnfinishedLimits: close with `code` and the reason in `data`
    closed,     // the client's Close, the end of the stream, or any other read error
  };
  Kind kind = Kind::closed;
  std::string data;
  std::uint16_t code = 0;
};

class WsSocket {
 public:
  struct Impl;
  explicit WsSocket(std::unique_ptr<Impl> impl);
  ~WsSocket();
  WsSocket(const WsSocket&) = delete;
  WsSocket& operator=(const WsSocket&) = delete;

  // Registers a connected Unix stream descriptor with the runtime, its
  // operations completing on `strand`, one of the sockets that share
  // `shared`. On failure the descriptor is closed.
  static boost::system::result<std::shared_ptr<WsSocket>, platform::OsError> adopt(
      runtime::Executor strand, platform::UniqueFd fd, std::shared_ptr<ClientSockets> shared);

  // The stream's descriptor (owned by the socket), for socket options.
  int native_handle() const;
  // The strand the socket belongs to.
  runtime::Executor executor() const;

  // The standard server handshake, with no time limit: the request path and
  // headers are not examined and no sub-protocol is chosen. False when it
  // failed or the client went away.
  runtime::Awaitable<bool> accept();

  // The next whole message. After `too_large` or `closed`, do not read again.
  runtime::Awaitable<InMessage> read_message();

  // Writes one message and waits until it is written (a pulled one as its
  // payload is pulled, a frame at a time). A message up to
  // 16 KiB that the socket takes at once is written without an asynchronous
  // operation (no wake-up of another worker thread). A Close frame also
  // waits (at most CLOSE_ANSWER_LIMIT) for the client's answer; nothing may
  // be written after it. False on any error.
  runtime::Awaitable<bool> write(const OutMessage& message);
  // Writes small messages (each `small()`) in order, all of them with one
  // send when the socket takes them, else one by one as `write` does.
  runtime::Awaitable<bool> write_small(std::span<const OutMessage> messages);

  // Payload bytes of Text and Binary messages written so far, counted as
  // each piece of a message (at most CLIENT_BUFFER_BYTES) is written, or
  // once it is whole for a large message sent from the offload pool (the
  // client reading what the socket holds shows its progress meanwhile).
  std::uint64_t bytes_written() const;
  // Bytes written to the stream that the client has not read yet, as the
  // kernel counts them (0 when it cannot tell).
  std::size_t unread_bytes() const;

  // Drops the connection at once (no Close frame).
  void close_now();

  // How a send at once went: all of it, part of it (the rest is kept for
  // `finish_rest`), nothing for now (the socket is full, or a Close was read
  // or sent: the stream's own write answers then), or an error.
  using AtOnce = WireLane::AtOnce;
  // One small message framed here and sent with one non-blocking send,
  // outside any asynchronous operation: for the connection's writer, and
  // for a reply sent straight from its strand while the writer is idle.
  // Call only between messages (no write in progress, no rest kept).
  AtOnce send_at_once(const OutMessage& message);
  // Whether a send at once left the rest of its frames unwritten; nothing
  // else may be written before `finish_rest` has written it.
  bool has_rest() const;
  runtime::Awaitable<bool> finish_rest();

 private:
  AtOnce write_at_once(std::span<const OutMessage> messages);
  runtime::Awaitable<std::optional<bool>> write_from_pool(const OutMessage& message);
  runtime::Awaitable<bool> write_pulled(const OutMessage& message);
  runtime::Awaitable<std::optional<bool>> pull_from_pool(const OutMessage& message);
  runtime::Awaitable<bool> close_bare(std::uint16_t code, std::string_view reason);

  std::unique_ptr<Impl> impl_;
};

// The listening workspace socket.
class UnixListener {
 public:
  struct Impl;
  explicit UnixListener(std::unique_ptr<Impl> impl);
  UnixListener(UnixListener&&) noexcept;
  UnixListener& operator=(UnixListener&&) noexcept;
  ~UnixListener();

  // Registers a listening Unix stream descriptor with the runtime (made
  // non-blocking). On failure the descriptor is closed.
  static boost::system::result<UnixListener, platform::OsError> adopt(runtime::Executor executor,
                                                                      platform::UniqueFd fd);

  // The next connection, as a close-on-exec descriptor, or the OS error of a
  // failed accept. A would-block condition is no failure: it waits.
  runtime::Awaitable<boost::system::result<platform::UniqueFd, platform::OsError>> accept();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::ipc
