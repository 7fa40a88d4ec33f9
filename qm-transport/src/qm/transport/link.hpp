// One open WebSocket to the collaboration service as the session layer sees
// it: two bounded queues between the caller and the pump task that owns the
// socket, and the failure record of an opening or of a link.
#pragma once

#include "qm/protocol/refusal.hpp"
#include "qm/runtime/queue.hpp"

#include <boost/assert/source_location.hpp>

#include <chrono>
#include <cstdint>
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
// Largest message (and read buffer) accepted from the service.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64u * 1024 * 1024;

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

// The caller's end of one open service WebSocket. Each vector put on
// `outgoing` is written as one Binary message; dropping `outgoing` (with the
// link) makes the pump close the WebSocket with code 1000. `incoming` ends
// when the pump ends.
struct UpstreamLink {
  OutgoingQueue::Sender outgoing;
  IncomingQueue::Receiver incoming;
  bool via_realtime = false;
};

// The pump's ends of the same two queues.
struct PumpEnds {
  OutgoingQueue::Receiver outgoing;
  IncomingQueue::Sender incoming;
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
