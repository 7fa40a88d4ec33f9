// The op "open"; see open.hpp.
#include "qm/ipc/ops/open.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ops/connection_state.hpp"
#include "qm/ipc/ops/handles.hpp"
#include "qm/ipc/ops/participant.hpp"
#include "qm/ipc/ops/presence.hpp"
#include "qm/ipc/ops/status.hpp"
#include "qm/json/fill.hpp"
#include "qm/json/number.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/runtime/task.hpp"
#include "qm/session/manager.hpp"

namespace qm::ipc {

using protocol::ErrorCode;
using runtime::Awaitable;

// Scales, rounds and scales back before formatting: 12.34 becomes 123.4, then 123, then 12.3, and
// 0.25 becomes 2.5, then 3, then 0.3.
json::Value one_decimal(double value) {
  const double rounded = std::round(value * 10.0) / 10.0;
  return json::Value(json::Number{json::format_double(rounded, json::DoubleLayout::python_repr)});
}

// Checks everything that needs no surface first, so a refused request warms nothing. It then waits
// twice: for the warm surface, and, once the handle is registered, for the fingerprint. The
// connection can close during either wait, so whatever was acquired must at each point belong to a
// local that cleans up or to the handle table.
Awaitable<OpOutcome> op_open(std::shared_ptr<Connection> connection, json::Value args) {
  const std::string* room = args.find_string("room");
  if (room == nullptr) co_return protocol::member_required("room");
  const std::string* kind = args.find_string("kind");
  if (kind == nullptr) co_return protocol::member_required("kind");
  if (!protocol::is_usable_room(*room) || !protocol::is_well_formed_kind(*kind)) {
    co_return protocol::make_error(ErrorCode::invalid_op, std::string(protocol::SURFACE_NAME_REFUSAL));
  }
  const json::Value* wanted_presence = args.find("presence");
  // A presence that is not an object counts as none: the open goes on without a participant
  // instead of failing.
  if (wanted_presence && !wanted_presence->is_object()) wanted_presence = nullptr;
  if (wanted_presence) {
    if (auto refused = presence_refusal(*wanted_presence)) co_return std::move(*refused);
  }
  ServerState& served = op_state(*connection->server);
  if (op_state(*connection).handles.size() >= served.handles) {
    co_return protocol::make_error(ErrorCode::capped, qm::fill("this connection holds {} handles", served.handles));
  }

  // The clock starts after the checks and is read again right after the surface is acquired, so
  // "usable" covers the warm-up but not the fingerprint wait further down.
  const runtime::TimePoint t0 = runtime::Clock::now();
  // A stop answers an open still waiting for the first sync, after the
  // draining event and before the connection's close.
  auto acquired = co_await served.sessions->acquire_warm_surface(*room, *kind, connection->draining.subscribe());
  if (!acquired) co_return acquired.error();
  std::shared_ptr<session::WarmSession> surface = std::move(acquired->session);
  const bool reused = acquired->reused;
  session::Holder holder = std::move(acquired->holder);
  ++served.opens;
  const double usable = std::chrono::duration<double, std::milli>(runtime::Clock::now() - t0).count();
  std::optional<Presence> presence;
  if (wanted_presence) presence = spawn_presence_participant(connection->home, surface, *wanted_presence);

  // Opens of one connection can overlap, since each runs in its own task; the atomic step gives
  // each its own number. A number spent on an open that fails below is not handed out again.
  const std::string name = qm::fill("h{}", op_state(*connection).next_handle.fetch_add(1));
  // Until the entry is in the table, an abort of this task must also stop
  // the watcher (the holder gives itself back).
  runtime::ScopedTask watcher(runtime::spawn(
      connection->home, watch_handle_end(name, surface, std::weak_ptr<Connection>(connection)), "ipc handle watcher"));
  // release() passes the watcher task to the entry, so the local guard no longer aborts it when
  // this function ends.
  HandleEntry entry{surface, std::move(holder), std::make_shared<OpenPostCell>(), watcher.release(),
                    std::move(presence)};
  // A refused insert hands the whole entry back, with holder, watcher and presence still together,
  // so they can be released as one.
  if (auto refused = op_state(*connection).handles.insert(name, std::move(entry))) {
    // The connection was torn down while the surface warmed up: nothing may
    // stay attached to it.
    release_handle(std::move(*refused));
    co_return protocol::make_error(ErrorCode::unavailable, "the connection closed");
  }

  json::Object stage;
  stage.emplace("usable", one_decimal(usable));
  json::Object result;
  result.emplace("handle", json::Value(name));
  result.emplace("host", json::Value(surface->via_realtime_host() ? "rt" : "api"));
  result.emplace("stage", json::Value(std::move(stage)));
  // The table owns the entry by now, so nothing acquired hangs on this task while it waits.
  std::string fingerprint = co_await session::fingerprint_when_free(surface);
  result.emplace("sv", json::Value(std::move(fingerprint)));
  result.emplace("warm", json::Value(reused));
  co_return json::Value(std::move(result));
}

}  // namespace qm::ipc
