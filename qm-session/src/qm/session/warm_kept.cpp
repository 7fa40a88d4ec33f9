// A warm session's side of its kept writes (kept_writes.hpp): the document
// it gives them, the refusal of a write that could not be kept, the probes
// that learn what the service holds, and what a new session takes from an
// earlier daemon.
#include "qm/session/warm.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/text.hpp"

#include <variant>

namespace qm::session {

using protocol::ErrorCode;
using protocol::make_error;

namespace {

// The update a local write's sync message carries.
std::optional<ByteView> update_of(ByteView message) {
  auto decoded = protocol::decode_sync_message(message);
  if (!decoded) return std::nullopt;
  if (const auto* u = std::get_if<protocol::SyncUpdate>(&*decoded)) return u->payload;
  if (const auto* u = std::get_if<protocol::SyncStep2>(&*decoded)) return u->payload;
  return std::nullopt;
}

}  // namespace

KeptWrites::Unsent WarmSession::unsent_locked() const {
  return [this](ByteView confirmed) {
    if (confirmed.empty()) return doc_.encode_state_as_update();
    // Read as it goes against the clients the document knows. The bytes are
    // a state vector this document encoded; should they not decode, all of
    // it is kept instead.
    auto beyond = doc_.encode_state_as_update(confirmed);
    return beyond ? std::move(beyond.value()) : doc_.encode_state_as_update();
  };
}

bool WarmSession::writes_wait_for_disk() const {
  if (!kept_.enabled()) return false;
  std::lock_guard lk(state_mu_);
  return !takes_writes_locked();
}

ErrorBody WarmSession::unkept_error(const platform::OsError& error) const {
  ErrorBody e = make_error(ErrorCode::unavailable,
                           qm::fill("the upstream is down and the write cannot be kept on disk in {}: {}; nothing "
                                    "was written",
                                    protocol::log_text(kept_.store()->dir()), error.text()));
  e.retry_after_ms = 1000;
  return e;
}

std::optional<ErrorBody> WarmSession::kept_refusal(std::size_t adding) const {
  if (!writes_wait_for_disk()) return std::nullopt;
  std::optional<platform::OsError> failed;
  if (kept_.on_disk()) {
    failed = kept_.prepare(adding, nullptr);
  } else {
    // Started from the document as it is: every write committed after it
    // is appended.
    std::shared_lock doc(doc_mu_);
    failed = kept_.prepare(adding, unsent_locked());
  }
  if (failed) return unkept_error(*failed);
  return std::nullopt;
}

std::optional<platform::OsError> WarmSession::sync_kept() { return kept_.sync_through(kept_.recorded()); }

std::size_t WarmSession::restore_kept() {
  std::optional<KeptWrites::Restore> restore = kept_.begin_restore();
  if (!restore) return 0;
  bool applied = false;
  {
    // What waits for the service's part of the document stays pending until
    // the first sync brings it.
    std::unique_lock doc(doc_mu_);
    applied = apply_locked(restore->update, nullptr);
  }
  // Counted before it is queued; one write for the service (a long outage
  // may have kept thousands, which would fill the outage queue by their
  // count alone).
  kept_.restored(restore->update, applied);
  if (!applied) return 0;
  queue_upstream(protocol::encode_sync_update(restore->update), true);
  return restore->records;
}

std::optional<KeptProbe> WarmSession::kept_probe() const {
  // The usual answer, without the document's lock.
  if (!kept_.has_unconfirmed()) return std::nullopt;
  // No write can be committed and shared while the document is read: every
  // write the state holds has been counted, and handed to the link once the
  // queue is empty.
  std::shared_lock doc(doc_mu_);
  {
    std::lock_guard lk(state_mu_);
    if (!state_.outbound.empty()) return std::nullopt;
  }
  std::optional<std::uint64_t> writes = kept_.unconfirmed_writes();
  if (!writes) return std::nullopt;
  KeptProbe probe;
  probe.writes = *writes;
  // Encoded from the state vector the document keeps sorted in place: no
  // client is looked up or allocated for.
  probe.state = ycrdt::encode_state_entries(doc_.state_entries());
  return probe;
}

void WarmSession::hurry_kept() {
  kept_hurry_.store(true);
  outbound_notify_.notify_one();
}

bool WarmSession::confirm_kept(const KeptProbe& probe) {
  const bool restored_sent = kept_.confirm(probe.writes, probe.state);
  if (!kept_.has_unconfirmed()) kept_confirmed_.notify_one();
  return restored_sent;
}

bool WarmSession::record_kept(ByteView message, EditAck ack) {
  if (!kept_.enabled()) return true;
  const std::optional<ByteView> update = update_of(message);
  if (!update) return true;
  return kept_.record(*update, ack == EditAck::queued, unsent_locked()).has_value();
}

KeptWrites::Kept WarmSession::keep_unsent() {
  if (!kept_.enabled()) return KeptWrites::Kept::nothing;
  // The earlier daemon's file is still whole: nothing to wait for.
  if (kept_.restoring()) return KeptWrites::Kept::kept;
  std::shared_lock doc(doc_mu_);
  return kept_.keep_at_stop(unsent_locked());
}

}  // namespace qm::session
