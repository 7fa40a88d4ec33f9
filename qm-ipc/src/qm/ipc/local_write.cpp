// Committing and sharing a local write; see local_write.hpp.
#include "qm/ipc/local_write.hpp"

#include <chrono>

#include "qm/protocol/sync.hpp"

namespace qm::ipc {

namespace {

// One committed update: to every subscriber, announced as a local change,
// and queued for the service as a counted write; answers the queue's ack.
session::EditAck share_update(session::WarmSession& surface, const std::vector<std::uint8_t>& update) {
  const protocol::Bytes message = protocol::encode_sync_update(update);
  surface.fan_out(message);
  surface.announce_change(session::ChangeOrigin::local);
  return surface.queue_upstream(message, true);
}

}  // namespace

std::uint64_t wall_clock_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<session::EditAck> commit_and_share(session::WarmSession& surface, ycrdt::WriteTxn& txn) {
  ycrdt::TxnResult committed = txn.commit(true);
  if (!committed.changed) return std::nullopt;
  const session::EditAck ack = share_update(surface, committed.update);
  for (const auto& cleanup : committed.cleanup_updates) share_update(surface, cleanup);
  return ack;
}

}  // namespace qm::ipc
