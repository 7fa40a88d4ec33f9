// Document lanes; see document_lanes.hpp.
#include "qm/ipc/ops/document_lanes.hpp"

#include <optional>
#include <string>

#include "qm/ipc/ops/connection_state.hpp"
#include "qm/ipc/ops/dispatch.hpp"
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

// The document the request is about, when its op belongs in a lane: that of
// its "handle" (a handle whose surface has ended included: a lane may still
// hold work on it), or for a "close" by "sub", that of the subscription's
// handle. `large`: whether that document is large.
const session::WarmSession* document_of(Connection& connection, const Request& request, const OpEntry& entry,
                                        bool& large) {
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
  const session::WarmSession* document = nullptr;
  state.handles.visit(*handle, [&](const HandleEntry& e) {
    document = e.surface.get();
    large = entry.on_document && e.surface->is_large();
  });
  return document;
}

// One request of a lane: built only when the outbound queue has room, on
// the pool when it is long, and queued before the lane takes the next.
Awaitable<void> run_lane_request(LaneRequest job) {
  const std::shared_ptr<Connection>& connection = job.slot.connection();
  if (!co_await connection->outbound.room()) co_return;  // the writer has gone
  bool long_work = false;
  if (job.entry->on_document) {
    if (auto surface = resolve_handle(*connection, job.request.args)) long_work = (*surface)->is_large();
  }
  std::string reply = co_await runtime::offload_if(
      long_work, [&] { return answer_at_once(connection, job.request, job.entry); });
  co_await connection->send(OutMessage::text(std::move(reply)));
}

// A lane's task: takes its requests in turn until the lane is dry, then
// closes it (under the same lock as a request joining it, so none is left
// behind).
Awaitable<void> run_lane(std::shared_ptr<Connection> connection, const session::WarmSession* document) {
  for (;;) {
    std::optional<LaneRequest> job;
    {
      auto lanes = op_state(*connection).lanes.lock();
      auto lane = lanes->lanes.find(document);
      if (lane == lanes->lanes.end()) break;  // dropped by the teardown
      if (lane->second.empty()) {
        lanes->lanes.erase(lane);
        break;
      }
      job.emplace(std::move(lane->second.front()));
      lane->second.pop_front();
    }
    co_await run_lane_request(std::move(*job));
  }
}

}  // namespace

bool join_document_lane(const std::shared_ptr<Connection>& connection, const runtime::Executor& here,
                        Request& request, const OpEntry* entry) {
  if (entry == nullptr || (!entry->on_document && !entry->ends_handle)) return false;
  bool large = false;
  const session::WarmSession* document = document_of(*connection, request, *entry, large);
  if (document == nullptr) return false;
  {
    auto lanes = op_state(*connection).lanes.lock();
    auto lane = lanes->lanes.find(document);
    const bool open = lane != lanes->lanes.end();
    if (!open && !large) return false;
    if (!open) lane = lanes->lanes.try_emplace(document).first;
    lane->second.push_back(LaneRequest{std::move(request), entry, InflightSlot(connection)});
    if (open) return true;
  }
  // A new lane: its task, which takes this request first.
  runtime::spawn(here, run_lane(connection, document), "ipc document lane").detach();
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
