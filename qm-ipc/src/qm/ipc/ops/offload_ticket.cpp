// Offload tickets; see offload_ticket.hpp.
#include "qm/ipc/ops/offload_ticket.hpp"

#include <algorithm>

#include "qm/ipc/ops/connection_state.hpp"
#include "qm/ipc/ops/handles.hpp"
#include "qm/runtime/offload.hpp"

namespace qm::ipc {

// Takes back the one count that offload_ticket added for this request. With three tickets on a
// surface the first two drops leave 2 and 1, and the third removes the entry.
OffloadTicket::~OffloadTicket() {
  if (!connection_) return;
  auto work = op_state(*connection_).offloaded.lock();
  auto& surfaces = work->surfaces;
  for (auto it = surfaces.begin(); it != surfaces.end(); ++it) {
    if (it->first != surface_) continue;
    if (--it->second == 0) surfaces.erase(it);
    break;
  }
}

std::optional<OffloadTicket> offload_ticket(const std::shared_ptr<Connection>& connection,
                                            const runtime::Executor& here, const Request& request) {
  auto surface = resolve_handle(*connection, request.args);
  if (!surface) return std::nullopt;
  const session::WarmSession* key = surface->get();
  auto work = op_state(*connection).offloaded.lock();
  auto& surfaces = work->surfaces;
  // An entry means that earlier work of this connection on the surface still holds a ticket. The
  // size tests are then skipped, so a small read sent after a large edit queues behind it instead
  // of overtaking it.
  auto it = std::find_if(surfaces.begin(), surfaces.end(), [&](const auto& entry) { return entry.first == key; });
  const bool long_request = request.bytes >= session::LARGE_DOCUMENT_BYTES;
  if (it == surfaces.end()) {
    if (!(*surface)->is_large() && !long_request && !(*surface)->has_long_work()) return std::nullopt;
    if (!work->serial) work->serial = runtime::offload_strand(here);
    // Outside a runtime with a pool the work would run in place anyway.
    if (!work->serial) return std::nullopt;
    surfaces.emplace_back(key, 1);
  } else {
    ++it->second;
  }
  std::optional<session::WarmSession::LongWork> long_work;
  if (long_request) long_work.emplace(**surface);
  // Making the optional moves the connection out of this temporary. Its destructor therefore
  // returns early, neither counting down nor asking for the lock still held here.
  return OffloadTicket(connection, key, work->serial, std::move(long_work));
}

}  // namespace qm::ipc
