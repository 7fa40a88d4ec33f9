// What a session writes to the service: the frames of its outbound (outage)
// queue, how far a write got, and the bounds on what may wait.
#pragma once

#include "qm/protocol/sync.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::session {

using protocol::Bytes;

// Most that may wait to be written to the service while its link is up:
// frames in the outbound queue plus what the link holds unwritten. Past
// either bound the link counts as not taking writes (a service that stopped
// reading): writes get the outage path, "queued" and then backpressure,
// never "sent" for bytes that are only piling up here.
inline constexpr std::size_t UPSTREAM_BACKLOG_FRAMES = 1024;
inline constexpr std::size_t UPSTREAM_BACKLOG_BYTES = 8u * 1024 * 1024;
// Most bytes the outage queue takes writes for: past it (or past the
// outage cap in writes) writes are refused with backpressure. One write
// may take the queue over it, so it holds at most this plus one write.
inline constexpr std::size_t OUTAGE_QUEUE_BYTES = 64u * 1024 * 1024;
// Most bytes all the outage queues of a daemon take writes for together:
// with many surfaces down at once the per-surface bound alone would let the
// daemon hold gigabytes. Each surface may take it over by one write.
inline constexpr std::size_t OUTAGE_DAEMON_BYTES = 256u * 1024 * 1024;
// A document whose encoded state reaches this size is read and written off
// the worker threads (WarmSession::is_large), and so is a peer's update of
// this size: either may take milliseconds.
inline constexpr std::size_t LARGE_DOCUMENT_BYTES = 256 * 1024;

// The bytes waiting in every outage queue of a daemon, against the
// daemon-wide bound. Shared by the session manager and its sessions.
//
// Thread safety: any thread; the count is a relaxed atomic, read as an
// admission hint (two surfaces admitting at once may each pass it by one
// write).
class OutageBudget {
 public:
  explicit OutageBudget(std::uint64_t limit = OUTAGE_DAEMON_BYTES) : limit_(limit) {}
  std::uint64_t limit() const { return limit_; }
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  bool full() const { return bytes() >= limit_; }
  void add(std::uint64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  void remove(std::uint64_t n) { bytes_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> bytes_{0};
};

// How far a write got; also the answer of `queue_upstream`.
enum class EditAck : std::uint8_t {
  applied = 0,  // nothing was sent (a droppable frame while down, or no change)
  sent = 1,     // queued for the upstream task while the link was up
  queued = 2,   // queued while the link was down: waits in the outage queue
};
// "applied", "sent" or "queued".
std::string_view edit_ack_text(EditAck ack);

// One message for the service. Counted frames are document writes: they
// make up `queued_writes`, are admitted while the link is down (up to the
// outage cap, checked by callers through `can_take_write`) and survive
// outages. Uncounted frames (presence, relayed awareness, unknown messages)
// are dropped while the link is down.
struct OutboundFrame {
  Bytes bytes;
  bool counted = false;
};

}  // namespace qm::session
