// A warm session's document: encoding, applying updates, and the views
// read from it (the surface text and the fingerprint).
#include "qm/session/warm.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/fingerprint.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/runtime/offload.hpp"

#include <span>
#include <vector>

namespace qm::session {

using protocol::ErrorCode;
using protocol::make_error;

// ---------------------------------------------------------------------------
// document

namespace {

// Counts an apply of a large update from before it waits for the document's
// lock until it is done, so that `is_large` is true all that time and what
// waits behind it waits on the offload pool, not on a worker.
// It waits for the short work that claimed the document before it.
class LongApplyCount {
 public:
  LongApplyCount(const WarmSession& session, std::atomic<std::uint32_t>& count, std::size_t update_bytes)
      : count_(update_bytes >= LARGE_DOCUMENT_BYTES ? &count : nullptr) {
    if (!count_) return;
    count_->fetch_add(1);
    session.wait_for_short_work();
  }
  LongApplyCount(const LongApplyCount&) = delete;
  LongApplyCount& operator=(const LongApplyCount&) = delete;
  ~LongApplyCount() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::atomic<std::uint32_t>* count_;
};

}  // namespace

std::optional<WarmSession::ShortClaim> WarmSession::claim_short() const {
  short_work_.fetch_add(1);
  ShortClaim claim(*this);
  if (has_long_work()) return std::nullopt;
  return claim;
}

void WarmSession::end_short_work() const {
  if (short_work_.fetch_sub(1) == 1) short_work_.notify_all();
}

void WarmSession::wait_for_short_work() const {
  for (std::uint32_t n = short_work_.load(); n != 0; n = short_work_.load()) short_work_.wait(n);
}

Bytes WarmSession::encode_state_vector() const {
  std::shared_lock lk(doc_mu_);
  return doc_.encode_state_vector();
}

Bytes WarmSession::encode_diff(ByteView state_vector) const {
  // Read as it goes, keeping only the clients the document knows: a peer's
  // state vector costs what this document holds, not a tree of its clients.
  std::shared_lock lk(doc_mu_);
  auto diff = doc_.encode_state_as_update(state_vector);
  if (!diff) return doc_.encode_state_as_update();
  return std::move(diff.value());
}

bool WarmSession::apply_locked(ByteView update, std::vector<Bytes>* cleanup) {
  auto txn = doc_.write_txn();
  auto r = txn.apply_update(update);
  // Counted even when it did not apply: what waits for missing
  // dependencies is part of the encoded state too.
  state_estimate_.fetch_add(update.size(), std::memory_order_relaxed);
  // The transaction's own update is not needed; only the follow-up clean-up
  // transactions' updates are, and the document writes those only when asked
  // to encode.
  ycrdt::TxnResult res = txn.commit(cleanup != nullptr);
  if (cleanup)
    for (auto& u : res.cleanup_updates) cleanup->push_back(std::move(u));
  return r.ok();
}

bool WarmSession::apply_update(ByteView update, std::vector<Bytes>* cleanup) {
  const LongApplyCount counted(*this, long_applies_, update.size());
  std::unique_lock lk(doc_mu_);
  return apply_locked(update, cleanup);
}

bool WarmSession::apply_peer_update(ByteView update) {
  const LongApplyCount counted(*this, long_applies_, update.size());
  std::unique_lock lk(doc_mu_);
  std::vector<Bytes> cleanup;
  bool ok = apply_locked(update, &cleanup);
  for (const Bytes& u : cleanup) share_write(protocol::encode_sync_update(u), std::nullopt);
  return ok;
}

EditAck WarmSession::apply_client_write(ByteView update, ByteView message, SubscriberId from) {
  const LongApplyCount counted(*this, long_applies_, update.size());
  std::unique_lock lk(doc_mu_);
  std::vector<Bytes> cleanup;
  (void)apply_locked(update, &cleanup);
  for (const Bytes& u : cleanup) share_write(protocol::encode_sync_update(u), std::nullopt);
  return share_local_write(message, from);
}

void WarmSession::count_local_update(std::size_t bytes) {
  state_estimate_.fetch_add(bytes, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// views

protocol::Result<std::string> WarmSession::read_surface_text() {
  auto structured = [&] {
    return make_error(ErrorCode::invalid_op,
                      qm::fill("cannot {} on the {} document: it holds structured data, not text", "read text", kind_));
  };
  std::optional<std::string_view> root = protocol::canonical_text_kind_name(kind_);
  if (!root) return structured();
  {
    std::shared_lock lk(doc_mu_);
    std::optional<ycrdt::TypeRef> t = doc_.root(*root);
    if (!t) return std::string();
    if (t->kind() == ycrdt::TypeKind::Text) {
      auto txn = doc_.read_txn();
      return t->as_text().to_string(txn);
    }
    if (t->kind() != ycrdt::TypeKind::Undefined) return structured();
  }
  // A root that arrived in an update but was never asked for as a type: give
  // it its text type (a change to the document's bookkeeping, so exclusive).
  std::unique_lock lk(doc_mu_);
  auto text = doc_.get_text(*root);
  if (!text) return structured();
  auto txn = doc_.read_txn();
  return text->to_string(txn);
}

std::string WarmSession::document_fingerprint() const {
  return *fingerprint_under(std::shared_lock(doc_mu_), false);
}

std::optional<std::string> WarmSession::try_document_fingerprint() const {
  std::shared_lock held(doc_mu_, std::try_to_lock);
  if (!held.owns_lock()) return std::nullopt;
  return fingerprint_under(std::move(held), true);
}

bool WarmSession::fingerprint_stays_short(bool writing) const {
  std::shared_lock held(doc_mu_, std::try_to_lock);
  if (!held.owns_lock()) return false;
  const std::span<const ycrdt::StateEntry> entries = doc_.state_entries();
  if (entries.size() < LONG_FINGERPRINT_CLIENTS) return true;
  std::unique_lock kept(fingerprint_mu_, std::try_to_lock);
  if (!kept.owns_lock()) return false;
  if (fingerprint_.work(entries, doc_.state_clock_sum(), LONG_FINGERPRINT_CLIENTS) >= LONG_FINGERPRINT_CLIENTS)
    return false;
  // A write grows this client's clock: the encoding from its entry on is
  // hashed again (all of it when the client is new to the document).
  return !writing || StateFingerprint::work_after_change(entries, doc_.client_id()) < LONG_FINGERPRINT_CLIENTS;
}

std::optional<std::string> WarmSession::fingerprint_under(std::shared_lock<std::shared_mutex> held,
                                                          bool at_once) const {
  std::shared_lock lk(std::move(held));
  const std::span<const ycrdt::StateEntry> entries = doc_.state_entries();
  const std::uint64_t clocks = doc_.state_clock_sum();
  std::unique_lock kept(fingerprint_mu_, std::defer_lock);
  if (at_once && entries.size() >= LONG_FINGERPRINT_CLIENTS) {
    // Whoever holds it may be working out a long one.
    if (!kept.try_lock()) return std::nullopt;
    if (fingerprint_.work(entries, clocks, LONG_FINGERPRINT_CLIENTS) >= LONG_FINGERPRINT_CLIENTS) return std::nullopt;
  } else {
    kept.lock();
  }
  return fingerprint_.of(entries, clocks);
}

runtime::Awaitable<std::string> fingerprint_when_free(std::shared_ptr<const WarmSession> session) {
  if (std::optional<std::string> now = session->try_document_fingerprint()) co_return std::move(*now);
  co_return co_await runtime::offload([&session] { return session->document_fingerprint(); });
}

}  // namespace qm::session
