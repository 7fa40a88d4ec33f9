// Committing and sharing a local write; see local_write.hpp.
#include "qm/ipc/ops/local_write.hpp"

#include <chrono>

#include "qm/ipc/conn/ws_socket.hpp"
#include "qm/json/write.hpp"
#include "qm/protocol/sync.hpp"

namespace qm::ipc {

std::uint64_t wall_clock_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count; cast directly, -1 would become
  // 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::size_t client_write_bytes(const session::WarmSession& surface, const json::Value& written) {
  // A write that waits for the service reserves its room on the disk first.
  const bool measure = surface.may_pass_state_limit(MAX_CLIENT_MESSAGE_BYTES) || surface.writes_wait_for_disk();
  return measure ? json::write(written).size() : 0;
}

std::optional<session::EditAck> commit_and_share(session::WarmSession& surface, ycrdt::WriteTxn& txn) {
  ycrdt::TxnResult committed = txn.commit(true);
  // A commit without changes returns before anything is counted or shared, so the caller must
  // handle an empty answer.
  if (!committed.changed) return std::nullopt;
  surface.count_local_update(committed.update.size());
  for (const auto& cleanup : committed.cleanup_updates) surface.count_local_update(cleanup.size());
  // The ack returned is that of the main update alone; the answers for the cleanup updates are
  // dropped. Those follow it because they were produced by the same commit and build on its
  // result.
  const session::EditAck ack = surface.share_local_write(protocol::encode_sync_update(committed.update));
  for (const auto& cleanup : committed.cleanup_updates) surface.share_local_write(protocol::encode_sync_update(cleanup));
  return ack;
}

}  // namespace qm::ipc
