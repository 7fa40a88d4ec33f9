// A warm session's writes to the service: admission and refusal, the
// outbound (outage) queue, sharing a local write, and the upstream task's
// side of the link's state.
#include "qm/session/warm.hpp"

#include "qm/json/fill.hpp"

#include <algorithm>
#include <utility>

namespace qm::session {

using protocol::ErrorCode;
using protocol::make_error;

std::string_view edit_ack_text(EditAck ack) {
  switch (ack) {
    case EditAck::applied:
      return "applied";
    case EditAck::sent:
      return "sent";
    case EditAck::queued:
      return "queued";
  }
  return "applied";
}

// ---------------------------------------------------------------------------
// writes to the service

bool WarmSession::takes_writes_locked() const {
  if (!state_.connected) return false;
  std::uint64_t frames = state_.outbound.size();
  std::uint64_t bytes = state_.outbound_bytes;
  if (state_.link_backlog) {
    frames += state_.link_backlog->messages();
    bytes += state_.link_backlog->bytes();
  }
  return frames < backlog_frames_ && bytes < backlog_bytes_;
}

bool WarmSession::outage_has_room_locked() const {
  return state_.queued < outage_cap_ && state_.outbound_bytes < outage_bytes_ &&
         !(daemon_outage_ && daemon_outage_->full());
}

bool WarmSession::can_take_write() const {
  std::lock_guard lk(state_mu_);
  return takes_writes_locked() || outage_has_room_locked();
}

void WarmSession::add_outbound_bytes_locked(std::uint64_t n) {
  state_.outbound_bytes += n;
  if (daemon_outage_) daemon_outage_->add(n);
}

void WarmSession::remove_outbound_bytes_locked(std::uint64_t n) {
  n = std::min(n, state_.outbound_bytes);
  state_.outbound_bytes -= n;
  if (daemon_outage_) daemon_outage_->remove(n);
}

namespace {

// What a sync step 2 adds around the state: the message and sync types and
// the payload's length, each a varint.
constexpr std::uint64_t SYNC_FRAMING_BYTES = 16;

// "256 MiB" for whole mebibytes, "{n} bytes" for a limit set smaller.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t mib = 1024 * 1024;
  return bytes % mib == 0 ? qm::fill("{} MiB", bytes / mib) : qm::fill("{} bytes", bytes);
}

}  // namespace

bool WarmSession::state_fits(std::uint64_t state, std::size_t adding) const {
  const std::uint64_t limit = max_state_bytes_ > SYNC_FRAMING_BYTES ? max_state_bytes_ - SYNC_FRAMING_BYTES : 0;
  return state <= limit && adding <= limit - state;
}

bool WarmSession::may_pass_state_limit(std::size_t adding) const {
  return !state_fits(state_estimate_.load(std::memory_order_relaxed), adding);
}

std::optional<ErrorBody> WarmSession::size_refusal(std::size_t adding) const {
  if (!may_pass_state_limit(adding)) return std::nullopt;
  {
    // The estimate only grows between measures; near the limit, measure.
    std::shared_lock lk(doc_mu_);
    const std::uint64_t exact = doc_.encode_state_as_update().size();
    state_estimate_.store(exact, std::memory_order_relaxed);
    if (state_fits(exact, adding)) return std::nullopt;
  }
  return make_error(ErrorCode::invalid_op,
                    qm::fill("the document would grow past the {} the service link takes, and could not be opened "
                             "again; write less",
                             size_text(max_state_bytes_)));
}

std::optional<ErrorBody> WarmSession::write_refusal(std::size_t adding) const {
  if (stuck()) return stuck_error();
  if (incomplete()) {
    ErrorBody e = make_error(ErrorCode::not_synced,
                             "the surface missed an update from the service that it could not apply; it is syncing "
                             "again and takes no writes until then");
    e.retry_after_ms = 1000;
    return e;
  }
  if (!can_take_write()) return backpressure_error();
  if (auto refusal = size_refusal(adding)) return refusal;
  return kept_refusal(adding);
}

ErrorBody WarmSession::backpressure_error() const {
  std::string message;
  {
    std::lock_guard lk(state_mu_);
    const std::string_view link = state_.connected ? "the upstream is not taking writes" : "the upstream is down";
    if (state_.queued >= outage_cap_)
      message = qm::fill("{} and {} writes are queued", link, outage_cap_);
    else if (state_.outbound_bytes >= outage_bytes_)
      message = qm::fill("{} and {} bytes of writes are queued", link, state_.outbound_bytes);
    else if (daemon_outage_ && daemon_outage_->full())
      message = qm::fill("{} and {} bytes of writes are queued for all surfaces", link, daemon_outage_->bytes());
    else
      message = qm::fill("{} and {} writes are queued", link, outage_cap_);
  }
  ErrorBody e = make_error(ErrorCode::backpressure, std::move(message));
  e.retry_after_ms = 1000;
  return e;
}

EditAck WarmSession::queue_upstream(Bytes bytes, bool counted) {
  EditAck ack;
  {
    std::lock_guard lk(state_mu_);
    const bool up = takes_writes_locked();
    if (!up && !counted) return EditAck::applied;
    if (counted) ++state_.queued;
    add_outbound_bytes_locked(bytes.size());
    state_.outbound.push_back(OutboundFrame{std::move(bytes), counted});
    ack = up ? EditAck::sent : EditAck::queued;
  }
  outbound_notify_.notify_one();
  return ack;
}
void WarmSession::send_presence_frame(ByteView bytes) {
  queue_upstream(Bytes(bytes.begin(), bytes.end()), false);
  fan_out(bytes);
}

EditAck WarmSession::share_write(ByteView message, std::optional<SubscriberId> skip) {
  fan_out(message, skip);
  // Counted before the link can take it: a probe that follows it on the
  // link then covers it.
  kept_.count_write();
  const EditAck ack = queue_upstream(Bytes(message.begin(), message.end()), true);
  // "queued" is answered only once the write is in the file. One that waits
  // but could not be put there was admitted while the link took writes (the
  // refusal is decided before a write is applied, and the link went down
  // since) or the disk failed it: it stays in the outage queue and is
  // answered as a write handed to the link, which a stop keeps.
  if (!record_kept(message, ack) && ack == EditAck::queued) return EditAck::sent;
  return ack;
}

EditAck WarmSession::share_local_write(ByteView message, std::optional<SubscriberId> skip) {
  const EditAck ack = share_write(message, skip);
  announce_change(ChangeOrigin::local);
  return ack;
}

std::optional<OutboundFrame> WarmSession::pop_outbound() {
  std::lock_guard lk(state_mu_);
  if (state_.outbound.empty()) return std::nullopt;
  OutboundFrame f = std::move(state_.outbound.front());
  state_.outbound.pop_front();
  remove_outbound_bytes_locked(f.bytes.size());
  if (f.counted && state_.queued > 0) --state_.queued;
  return f;
}

void WarmSession::push_front_outbound(OutboundFrame frame) {
  std::lock_guard lk(state_mu_);
  if (frame.counted) ++state_.queued;
  add_outbound_bytes_locked(frame.bytes.size());
  state_.outbound.push_front(std::move(frame));
}

void WarmSession::mark_connected(bool via_realtime, std::shared_ptr<const transport::LinkBacklog> backlog) {
  std::lock_guard lk(state_mu_);
  state_.connected = true;
  state_.link_backlog = std::move(backlog);
  state_.via_realtime = via_realtime;
  if (state_.connections < UINT32_MAX) ++state_.connections;
  state_.last_error.reset();
  state_.lost = false;
}

void WarmSession::mark_disconnected() {
  std::lock_guard lk(state_mu_);
  state_.connected = false;
  state_.link_backlog.reset();
}

void WarmSession::mark_lost(std::string text) {
  std::lock_guard lk(state_mu_);
  state_.last_error = std::move(text);
  state_.lost = true;
}

bool WarmSession::mark_incomplete(bool in_history) {
  std::lock_guard lk(state_mu_);
  if (in_history) state_.stuck = true;
  return !std::exchange(state_.incomplete, true);
}

void WarmSession::mark_complete() {
  std::lock_guard lk(state_mu_);
  state_.incomplete = false;
  state_.stuck = false;
}

bool WarmSession::stuck() const {
  std::lock_guard lk(state_mu_);
  return state_.stuck;
}

ErrorBody WarmSession::stuck_error() {
  ErrorBody e = make_error(ErrorCode::not_synced,
                           "the service's copy of the surface holds an update this daemon cannot apply, so the "
                           "surface is incomplete; it takes no writes until that copy changes");
  e.retryable = false;
  return e;
}

bool WarmSession::incomplete() const {
  std::lock_guard lk(state_mu_);
  return state_.incomplete;
}

bool WarmSession::connected() const {
  std::lock_guard lk(state_mu_);
  return state_.connected;
}

std::pair<std::optional<std::string>, bool> WarmSession::last_failure() const {
  std::lock_guard lk(state_mu_);
  return {state_.last_error, state_.lost};
}

}  // namespace qm::session
