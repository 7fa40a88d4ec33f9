// Document lanes; see document_lanes.hpp.
#include "qm/ipc/ops/document_lanes.hpp"

#include <optional>
#include <string>

#include "qm/ipc/ops/connection_state.hpp"
#include "qm/ipc/ops/dispatch.hpp"
#include "qm/ipc/ops/handles.hpp"
#include "qm/runtime/offload.hpp"
#include "qm/runtime/task.hpp"

namespace qm::ipc {

using runtime::Awaitable;

InflightSlot::~InflightSlot() {
  if (!connection_) return;
  connection_->inflight.fetch_sub(1);
  connection_->request_ended.notify_one();
}

namespace {

using Lanes = decltype(DocumentLanes::lanes);

// The largest frame of a request whose op may stay short on a large
// document (OpEntry::stays_short): a few thousand characters written.
constexpr std::size_t SHORT_REQUEST_BYTES = 16 * 1024;

}  // namespace

bool work_is_long(const session::WarmSession& document, const Request& request, const OpEntry& entry) {
  if (request.bytes >= session::LARGE_DOCUMENT_BYTES || document.has_long_work()) return true;
  // A write whose answer waits for the disk (the link is down) runs off the
  // workers, so that the sync holds up no other connection of the worker.
  if (document.writes_wait_for_disk() && entry.stays_short != nullptr && !entry.stays_short(request.args, document))
    return true;
  if (!document.is_large()) return false;
  const bool stays_short = entry.stays_short != nullptr && request.bytes < SHORT_REQUEST_BYTES &&
                           !document.may_pass_state_limit(request.bytes) && entry.stays_short(request.args, document);
  return !stays_short;
}

namespace {

// The document the request is about, when its op belongs in a lane: that of
// its "handle" (a handle whose surface has ended included: a lane may still
// hold work on it), or for a "close" by "sub", that of the subscription's
// handle.
std::shared_ptr<session::WarmSession> document_of(Connection& connection, const Request& request,
                                                  const OpEntry& entry) {
  ConnectionState& state = op_state(connection);
  const std::string* handle = request.args.find_string("handle");
  std::string by_sub;
  if (handle == nullptr && entry.ends_handle) {
    const json::Value* sub = request.args.find("sub");
    const std::optional<std::uint64_t> id = sub != nullptr ? sub->as_u64() : std::nullopt;
    if (!id || !state.subs.visit(*id, [&](const Subscription& s) { by_sub = s.handle; })) return nullptr;
    handle = &by_sub;
  }
  if (handle == nullptr) return nullptr;
  std::shared_ptr<session::WarmSession> document;
  state.handles.visit(*handle, [&](const HandleEntry& e) { document = e.surface; });
  return document;
}

// One request of a lane: built only when the outbound queue has room, on
// the pool when it is long, and queued before the lane takes the next. It
// runs once its key's turn has come, and gives the turn up with its reply
// built.
Awaitable<void> run_lane_request(LaneRequest& job) {
  const std::shared_ptr<Connection>& connection = job.slot.connection();
  if (job.turn) co_await job.turn->wait();
  if (!co_await connection->outbound.room()) co_return;  // the writer has gone
  auto answer = [&] { return answer_at_once(connection, job.request, job.entry); };
  std::shared_ptr<session::WarmSession> surface;
  if (job.entry->on_document) {
    if (auto resolved = resolve_handle(*connection, job.request.args)) surface = std::move(*resolved);
  }
  OutMessage reply;
  if (surface) {
    reply = co_await session::offload_long_work(*surface, work_is_long(*surface, job.request, *job.entry), answer);
  } else {
    reply = answer();
  }
  job.turn.reset();
  job.long_work.reset();
  // What a large request carried (16 MiB of text to append) is freed off
  // the worker.
  if (job.request.bytes >= LARGE_MESSAGE_BYTES) runtime::release_on_pool(connection->home, std::move(job.request.args));
  co_await connection->send(std::move(reply));
}

// A lane's task: takes its requests in turn until the lane is dry, then
// closes it (under the same lock as a request joining it, so none is left
// behind). A request's slot is given back once the lane has taken the next
// or closed, so that a connection with nothing in flight has no lane open.
// The task owns a share of its document: while the lane is open its key
// names that session and no other, whatever became of the handles on it.
Awaitable<void> run_lane(std::shared_ptr<Connection> connection, std::shared_ptr<const session::WarmSession> document) {
  std::optional<LaneRequest> answered;
  for (;;) {
    std::optional<LaneRequest> job;
    {
      auto lanes = op_state(*connection).lanes.lock();
      auto lane = lanes->lanes.find(document.get());
      if (lane == lanes->lanes.end()) break;  // dropped by the teardown
      if (lane->second.empty()) {
        lanes->lanes.erase(lane);
        break;
      }
      job.emplace(std::move(lane->second.front()));
      lane->second.pop_front();
    }
    answered.reset();
    co_await run_lane_request(*job);
    answered.emplace(std::move(*job));
  }
}

}  // namespace

bool join_document_lane(const std::shared_ptr<Connection>& connection, const runtime::Executor& here,
                        Request& request, const OpEntry* entry, std::optional<IdemCache::Turn>& turn,
                        std::optional<session::WarmSession::ShortClaim>& claim) {
  if (entry == nullptr || (!entry->on_document && !entry->ends_handle)) return false;
  const std::shared_ptr<session::WarmSession> surface = document_of(*connection, request, *entry);
  if (!surface) return false;
  const session::WarmSession* document = surface.get();
  // (Looked at before the lanes' lock: the look may take the document's.)
  bool long_work = false;
  if (entry->on_document) {
    long_work = work_is_long(*document, request, *entry);
    if (!long_work) {
      if (std::optional<session::WarmSession::ShortClaim> claimed = document->claim_short()) {
        claim.emplace(std::move(*claimed));
      }
      long_work = !claim;
    }
  }
  {
    auto lanes = op_state(*connection).lanes.lock();
    auto lane = lanes->lanes.find(document);
    const bool open = lane != lanes->lanes.end();
    if (!open && !long_work && (!turn || turn->ready())) return false;
    claim.reset();
    if (!open) lane = lanes->lanes.try_emplace(document).first;
    // A large request counts as long work on its document from now on, so
    // that short work there from other connections keeps off the workers.
    std::optional<session::WarmSession::LongWork> counted;
    if (request.bytes >= session::LARGE_DOCUMENT_BYTES) counted.emplace(*document);
    lane->second.push_back(
        LaneRequest{std::move(request), entry, InflightSlot(connection), std::move(turn), std::move(counted)});
    if (open) return true;
  }
  // A new lane: its task, which takes this request first.
  runtime::spawn(here, run_lane(connection, surface), "ipc document lane").detach();
  return true;
}

void drop_document_lanes(Connection& connection) {
  Lanes dropped;
  {
    auto lanes = op_state(connection).lanes.lock();
    dropped.swap(lanes->lanes);
  }
}

}  // namespace qm::ipc
