// The op "status"; see status.hpp.
#include "qm/ipc/ops/status.hpp"

#include <cmath>

#include "qm/decision/client.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ops/connection_state.hpp"
#include "qm/ipc/conn/version.hpp"
#include "qm/json/number.hpp"
#include "qm/session/manager.hpp"

namespace qm::ipc {

json::Value whole_seconds_value(runtime::Nanos span) {
  // Zero and negative spans are settled before the conversion. std::round then yields a whole
  // double, and the python_repr layout keeps its fractional digit: 41.5 seconds becomes 42.0, 41.4
  // becomes 41.0.
  const double seconds = span.count() <= 0 ? 0.0 : std::chrono::duration<double>(span).count();
  return json::Value(json::Number{json::format_double(std::round(seconds), json::DoubleLayout::python_repr)});
}

json::Value op_status(const Connection& connection, runtime::TimePoint now) {
  const IpcServer& server = *connection.server;
  const ServerState& served = op_state(server);
  json::Array surfaces;
  std::uint64_t outage_queue_depth = 0;
  // The loop runs over a snapshot of the sessions and calls describe once for each, so the fields
  // of an entry come from the same SessionInfo.
  for (const auto& session : served.sessions->snapshot_sessions()) {
    const session::SessionInfo info = session->describe();
    // A session can be used after the caller took `now`. Without this test the negative difference
    // would wrap to a huge unsigned number. Idle time is cut to whole seconds, so 1.9 gives 1,
    // whereas the uptime below is rounded.
    const std::uint64_t idle_s =
        info.last_used >= now
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - info.last_used).count());
    json::Object surface;
    surface.emplace("attachers", json::Value(static_cast<std::uint64_t>(info.subscribers)));
    surface.emplace("handles", json::Value(info.holders));
    // Present only when true; a reader takes its absence as false.
    if (info.incomplete) surface.emplace("incomplete", json::Value(true));
    surface.emplace("host", json::Value(info.via_realtime ? "rt" : "api"));
    surface.emplace("idle_s", json::Value(idle_s));
    surface.emplace("kind", json::Value(info.kind));
    surface.emplace("opens", json::Value(static_cast<std::uint64_t>(info.connections)));
    surface.emplace("pending", json::Value(info.queued));
    surface.emplace("room", json::Value(info.room));
    surface.emplace("transport", json::Value(info.status.is_live() ? "up" : "down"));
    surfaces.emplace_back(std::move(surface));
    // Totals the queued counts reported as "pending": sessions with 3 and 4 give an
    // "outage_queue_depth" of 7.
    outage_queue_depth += info.queued;
  }

  json::Object metrics;
  // Without a decider the count is reported as 0, so the key is there either way. The counters
  // below are loaded one after another, so they need not belong to the same instant.
  metrics.emplace("decision_rpcs", json::Value(served.decider ? served.decider->rpc_count() : std::uint64_t{0}));
  metrics.emplace("decision_rpcs_during_edit", json::Value(served.decision_rpcs_during_edit.load()));
  metrics.emplace("edits", json::Value(served.edits.load()));
  metrics.emplace("opens", json::Value(served.opens.load()));
  metrics.emplace("outage_queue_depth", json::Value(outage_queue_depth));

  json::Object protocol;
  protocol.emplace("major", json::Value(2));
  protocol.emplace("minor", json::Value(0));

  json::Object result;
  result.emplace("clients", json::Value(server.clients.load()));
  result.emplace("daemon", json::Value(DAEMON_VERSION));
  result.emplace("metrics", json::Value(std::move(metrics)));
  result.emplace("protocol", json::Value(std::move(protocol)));
  result.emplace("surfaces", json::Value(std::move(surfaces)));
  // Measured from the same `now` as each session's idle_s, so the times in one answer share a
  // reference point.
  result.emplace("uptime_s", whole_seconds_value(now - served.started));
  return json::Value(std::move(result));
}

}  // namespace qm::ipc
