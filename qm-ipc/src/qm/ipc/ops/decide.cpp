// The op "decide"; see decide.hpp.
#include "qm/ipc/ops/decide.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "qm/decision/fetch.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ops/connection_state.hpp"
#include "qm/ipc/ops/edit.hpp"
#include "qm/ipc/ops/room_digest.hpp"
#include "qm/json/fill.hpp"
#include "qm/session/manager.hpp"
#include "qm/session/warm.hpp"

namespace qm::ipc {

using protocol::ErrorCode;
using runtime::Awaitable;

namespace {

// An op this daemon cannot serve (a decide without a decision client):
// refused plainly, never answered with a made-up success.
protocol::ErrorBody not_offered(std::string_view op) {
  return protocol::make_error(ErrorCode::unsupported_op, qm::fill("the op {} is not available in this daemon", op));
}

}  // namespace

// Gathers the decide op's inputs from its arguments, leniently (a task that
// is not usable is refused by the operation itself), and hands them over.
Awaitable<OpOutcome> op_decide(std::shared_ptr<Connection> connection, json::Value args) {
  ServerState& served = op_state(*connection->server);
  if (!served.decider) co_return not_offered("decide");
  decision::DecideInputs in;
  if (json::Value* task = args.find("task")) in.task = std::move(*task);
  if (const std::string* room = in.task.find_string("room"); room && !room->empty()) in.room = *room;
  json::Value* facts = args.find("facts");
  in.facts = facts && facts->is_object() ? std::move(*facts) : json::Value::object();
  if (json::Value* speculate = args.find("speculate")) in.speculate = std::move(*speculate);
  in.warm_cap = served.sessions->settings().cap;
  // The digest reads every live surface of the room (a database of tens of
  // thousands of rows among them) and waits for writes that hold one: on
  // the pool, not on this worker, the room's large surfaces counted as
  // having long work while it reads them.
  std::vector<std::shared_ptr<session::WarmSession>> in_room = served.sessions->snapshot_sessions();
  std::erase_if(in_room, [&](const std::shared_ptr<session::WarmSession>& s) { return s->room() != in.room; });
  in.daemon_digest = co_await session::offload_reading(in_room, [&] { return room_digest(in_room); });
  if (in_edit()) ++served.decision_rpcs_during_edit;
  in.warm = [sessions = served.sessions](std::string room, std::string kind) {
    return session::prewarm_surface(std::move(room), std::move(kind), sessions);
  };
  in.client = served.decider;
  co_return co_await decision::fetch_decision(std::move(in));
}

}  // namespace qm::ipc
