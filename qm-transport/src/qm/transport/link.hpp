// One open WebSocket to the collaboration service as the session layer sees
// it: two bounded queues between the caller and the pump task that owns the
// socket, and the failure record of an opening or of a link.
#pragma once

#include "qm/protocol/refusal.hpp"
#include "qm/runtime/queue.hpp"
#include "qm/runtime/sync.hpp"

#include <boost/assert/source_location.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qm::transport {

// Capacity of each of a link's two queues.
inline constexpr std::size_t LINK_QUEUE = 1024;
// A Ping goes to the service this often on an open link.
inline constexpr std::chrono::seconds PING_INTERVAL{20};
// Largest message (and read buffer) accepted from the service. A document
// the daemon itself wrote must come back in one sync step 2: an HTML page
// may keep 50 versions of 2 MiB besides its text, and one write may add
// 64 MiB, so the limit leaves room for both.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 256u * 1024 * 1024;
// The failure text of a link that ended on a message over that limit.
inline constexpr const char* TOO_LARGE_TEXT =
    "the service sent a message larger than the daemon takes from it (1009): the document is too large to open";
// A link on which nothing arrives from the service for this long while the
// pump is reading (Pings go out every PING_INTERVAL, so a live service has
// answered one by then) is lost: the service stopped answering or reading.
inline constexpr std::chrono::seconds SILENCE_LIMIT = 2 * PING_INTERVAL;

// The failure of an opening or of an open link.
struct LinkError {
  LinkError() = default;
  LinkError(std::string detail_, std::string message_, std::optional<std::uint16_t> status_,
            std::optional<std::uint16_t> close_, bool transient_)
      : detail(std::move(detail_)),
        message(std::move(message_)),
        status(status_),
        close(close_),
        transient(transient_) {}

  // The service's own words: a refused handshake's body, a Close frame's
  // reason, or a read failure's text.
  std::string detail;
  // The local description of a failure the service did not answer.
  std::string message;
  // HTTP status of a refused handshake.
  std::optional<std::uint16_t> status;
  // WebSocket close code of a lost link (never set by an opening).
  std::optional<std::uint16_t> close;
  // No answer of the service is involved: retry without looking further.
  bool transient = false;

  // The fields the refusal texts read; valid while this record lives.
  protocol::LinkErrorView view() const { return {detail, message, close}; }

  friend bool operator==(LinkError const&, LinkError const&) = default;
};

[[noreturn]] void throw_exception_from_error(LinkError const& e, boost::source_location const& loc);

// An item of a link's incoming queue: one whole Text or Binary message of the
// service (its payload bytes), or the failure that ended the link (always the
// last item).
using LinkFrame = std::vector<std::uint8_t>;
using LinkEvent = std::variant<LinkFrame, LinkError>;

using OutgoingQueue = runtime::BoundedQueue<std::vector<std::uint8_t>>;
using IncomingQueue = runtime::BoundedQueue<LinkEvent>;

// What the caller has handed to a link and the pump has not yet written:
// the messages waiting in `outgoing` and the one being written. Raised by
// `UpstreamLink::send`, lowered by the pump once a write is over (done or
// failed), so the caller can tell a link that takes its writes from one
// whose service has stopped reading.
//
// Thread safety: atomics and a Notify, used from any thread.
struct LinkBacklog {
  void add(std::size_t size) {
    messages_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  }
  void remove(std::size_t size) {
    messages_.fetch_sub(1, std::memory_order_relaxed);
    bytes_.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    written.notify_one();
  }
  // A permit after each write: a caller holding back while the backlog is
  // over its bound waits on this.
  runtime::Notify written;
  // Signed inside: a message put on `outgoing` directly (not through
  // `send`) is lowered without having been raised; it reads as nothing.
  std::uint64_t messages() const { return clamp(messages_.load(std::memory_order_relaxed)); }
  std::uint64_t bytes() const { return clamp(bytes_.load(std::memory_order_relaxed)); }

 private:
  static std::uint64_t clamp(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
  std::atomic<std::int64_t> messages_{0};
  std::atomic<std::int64_t> bytes_{0};
};

// The caller's end of one open service WebSocket. Each vector put on
// `outgoing` is written as one Binary message; dropping `outgoing` (with the
// link) makes the pump close the WebSocket with code 1000. `incoming` ends
// when the pump ends.
struct UpstreamLink {
  OutgoingQueue::Sender outgoing;
  IncomingQueue::Receiver incoming;
  bool via_realtime = false;
  std::shared_ptr<LinkBacklog> backlog = std::make_shared<LinkBacklog>();

  // Hands one message to the pump (waiting while `outgoing` is full),
  // counted in `backlog` until it is written; false once the pump has
  // ended.
  runtime::Awaitable<bool> send(std::vector<std::uint8_t> bytes);
};

// The pump's ends of the same two queues, and the same backlog.
struct PumpEnds {
  OutgoingQueue::Receiver outgoing;
  IncomingQueue::Sender incoming;
  std::shared_ptr<LinkBacklog> backlog;
};

// Both queues with capacity LINK_QUEUE; the link's `via_realtime` is false.
std::pair<UpstreamLink, PumpEnds> make_link_channels();

// A Close frame as the second client reports it: its code and reason.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// The failure of a link whose service sent `frame` (or no usable one): close
// code and reason as detail; without a frame close 1006 and no detail.
LinkError link_error_from_close(std::optional<CloseFrame> const& frame);

}  // namespace qm::transport
