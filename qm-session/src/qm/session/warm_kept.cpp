// A warm session's unsent changes kept on disk: what is written to the
// session's file and when, the probes that learn what the service holds,
// and what a new session takes from an earlier daemon. The rule is stated
// in warm.hpp; the file format in kept.hpp.
#include "qm/session/warm.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/text.hpp"
#include "ycrdt/update.hpp"

#include <variant>

namespace qm::session {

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

void WarmSession::log_kept_failure(const platform::OsError& error) {
  if (kept_.failure_logged) return;
  kept_.failure_logged = true;
  if (log_)
    log_(qm::fill("session: {} ({}) cannot keep its unsent changes in {}: {}", protocol::log_text(room_), kind_,
                  protocol::log_text(kept_store_->path_of(room_, kind_)), error.text()));
}

void WarmSession::keep_write(ByteView message, EditAck ack) {
  if (!kept_store_) return;
  std::lock_guard lk(kept_mu_);
  ++kept_.writes;
  std::optional<platform::OsError> failed;
  if (!kept_.journal.open()) {
    // While the service takes writes nothing goes to disk: a stop keeps
    // what is unconfirmed then.
    if (ack != EditAck::queued) return;
    // The first write the service cannot take: the file gets everything the
    // service is not known to hold, this write included (the document holds
    // it already), and every later write is appended.
    const Bytes base = doc_.encode_state_as_update(kept_.confirmed_state);
    failed = kept_store_->replace(room_, kind_, std::span<const Bytes>(&base, 1), &kept_.journal);
  } else if (auto update = update_of(message)) {
    // Only a "queued" answer waits for the disk; a "sent" write is appended
    // for a link that may drop before it is confirmed.
    failed = kept_.journal.append(*update, ack == EditAck::queued);
  }
  if (failed) {
    kept_.journal.close();
    log_kept_failure(*failed);
  }
}

std::size_t WarmSession::restore_kept() {
  if (!kept_store_) return 0;
  std::vector<Bytes> updates = kept_store_->load(room_, kind_);
  if (updates.empty()) return 0;
  std::unique_lock doc(doc_mu_);
  std::vector<Bytes> taken;
  for (Bytes& u : updates) {
    // What waits for the service's part of the document stays pending until
    // the first sync brings it.
    if (apply_locked(u, nullptr)) taken.push_back(std::move(u));
  }
  if (taken.empty()) {
    kept_store_->remove(room_, kind_);
    return 0;
  }
  const std::size_t count = taken.size();
  // One write for the service (a long outage may have kept thousands, which
  // would fill the outage queue by their count alone).
  if (taken.size() > 1) {
    std::vector<std::span<const std::uint8_t>> parts(taken.begin(), taken.end());
    if (auto merged = ycrdt::merge_updates(parts)) {
      taken.clear();
      taken.push_back(std::move(merged.value()));
    }
  }
  for (const Bytes& u : taken) queue_upstream(protocol::encode_sync_update(u), true);
  std::lock_guard lk(kept_mu_);
  kept_.writes = taken.size();
  kept_.restored = taken.size();
  // The file is written anew (only what applied) and stays open for the
  // writes that follow until a probe confirms them all.
  if (auto failed = kept_store_->replace(room_, kind_, taken, &kept_.journal)) log_kept_failure(*failed);
  return count;
}

bool WarmSession::has_unconfirmed() const {
  if (!kept_store_) return false;
  std::lock_guard lk(kept_mu_);
  return kept_.writes != kept_.confirmed;
}

std::optional<KeptProbe> WarmSession::kept_probe() const {
  // The usual answer, without the document's lock.
  if (!has_unconfirmed()) return std::nullopt;
  // No write can be committed and shared while the document is read: every
  // write the state holds has been handed to the link once the queue is
  // empty.
  std::shared_lock doc(doc_mu_);
  {
    std::lock_guard lk(state_mu_);
    if (!state_.outbound.empty()) return std::nullopt;
  }
  KeptProbe probe;
  {
    std::lock_guard lk(kept_mu_);
    if (kept_.writes == kept_.confirmed) return std::nullopt;
    probe.writes = kept_.writes;
  }
  probe.state = doc_.state_vector();
  return probe;
}

bool WarmSession::confirm_kept(const KeptProbe& probe) {
  std::lock_guard lk(kept_mu_);
  if (probe.writes <= kept_.confirmed) return false;
  kept_.confirmed = probe.writes;
  kept_.confirmed_state = probe.state;
  const bool restored_sent = kept_.restored != 0 && kept_.confirmed >= kept_.restored;
  if (restored_sent) kept_.restored = 0;
  if (kept_.confirmed == kept_.writes && kept_.journal.open()) {
    kept_.journal.close();
    kept_store_->remove(room_, kind_);
  }
  return restored_sent;
}

bool WarmSession::keep_unsent() {
  if (!kept_store_) return false;
  std::shared_lock doc(doc_mu_);
  std::lock_guard lk(kept_mu_);
  kept_.journal.close();
  if (kept_.writes == kept_.confirmed) {
    kept_store_->remove(room_, kind_);
    return false;
  }
  // Everything beyond the confirmed state, with every deletion the
  // document knows: a deletion changes no state vector, so it is always
  // kept.
  const Bytes unsent = doc_.encode_state_as_update(kept_.confirmed_state);
  if (auto failed = kept_store_->replace(room_, kind_, std::span<const Bytes>(&unsent, 1))) {
    log_kept_failure(*failed);
    return false;
  }
  return true;
}

}  // namespace qm::session
