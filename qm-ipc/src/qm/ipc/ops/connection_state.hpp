// What the ops keep for one connection (its handles and subscriptions) and
// for the whole server (the services they call, their limits and counters,
// the idempotency cache). The connection and the server record hold these
// as `OpState`s (conn/protocols.hpp) without knowing what is inside; the
// ops reach them through `op_state`.
//
// Thread safety: `handles` and `subs` guard themselves (closable_table.hpp),
// `lanes` and `events` are guarded, the counters are atomic;
// the cache has its own locks (idem_cache.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qm/ipc/conn/closable_table.hpp"
#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/conn/protocols.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ops/document_lanes.hpp"
#include "qm/ipc/ops/idem_cache.hpp"
#include "qm/ipc/ops/participant.hpp"
#include "qm/runtime/guarded.hpp"
#include "qm/runtime/task.hpp"
#include "qm/session/warm.hpp"

namespace qm::session {
class SessionManager;
}
namespace qm::decision {
class DecisionClient;
}

namespace qm::ipc {

// The composer post that text edits on a handle address; absent when the
// handle is opened. Reached only through `lock()` (or a copy, `get()`).
using OpenPostCell = runtime::Guarded<std::optional<std::string>>;

// One open handle: it holds one holder count of its warm surface (released
// when the entry's `holder` is reset or destroyed).
struct HandleEntry {
  std::shared_ptr<session::WarmSession> surface;
  session::Holder holder;
  std::shared_ptr<OpenPostCell> open_post;
  // The handle's `watch_handle_end` task.
  runtime::TaskHandle watcher;
  // The agent's presence on the surface, once published (open or present).
  std::optional<Presence> presence;
};

// One accepted watch: the handle it watches and its running tasks (one per
// event kind asked for besides "changed", which its handle's fan-out serves).
struct Subscription {
  std::string handle;
  std::vector<runtime::TaskHandle> tasks;
};

class EventOutbox;
class ChangedFanout;

// What the subscriptions of a connection share (watch.hpp): the event outbox
// with its pump, and one changed fan-out per handle watched for changes,
// with its task. Made by the watches that need them; `closed` by the
// teardown. Reached only under its guard (ConnectionState::events), which is
// taken before a fan-out's own lock, never while the fan-out queues events.
struct ConnectionEvents {
  struct Fanout {
    std::shared_ptr<ChangedFanout> fanout;
    runtime::TaskHandle task;
  };
  bool closed = false;
  std::shared_ptr<EventOutbox> outbox;
  runtime::TaskHandle pump;
  std::unordered_map<std::string, Fanout> changed;
};

// The teardown closes both tables against late insertions (an open whose
// warm-up outlived the client hands its entry back for release).
struct ConnectionState final : OpState {
  ClosableTable<std::string, HandleEntry> handles;
  std::atomic<std::uint64_t> next_handle{1};

  ClosableTable<std::uint64_t, Subscription> subs;
  std::atomic<std::uint64_t> next_sub{1};

  runtime::Guarded<DocumentLanes> lanes;
  runtime::Guarded<ConnectionEvents> events;
};

// What the ops keep for the whole server: the services they call, their
// limits and counters, and the idempotency cache.
struct ServerState final : OpState {
  // `sessions` and `decider` may be null where nothing calls them (tests):
  // without a decision client "decide" is not offered.
  ServerState(const ServerConfig& config, std::shared_ptr<session::SessionManager> sessions,
              std::shared_ptr<decision::DecisionClient> decider);

  const std::shared_ptr<session::SessionManager> sessions;
  const std::shared_ptr<decision::DecisionClient> decider;
  // Origin of the status op's uptime.
  const runtime::TimePoint started;
  // Handles a connection may hold.
  const std::uint64_t handles;
  // Events a connection's outbox holds before its subscriptions lag.
  const std::uint64_t events_queue;
  // How long an edit's reply is kept for its "idem" key.
  const runtime::Nanos idem_ttl;

  std::atomic<std::uint64_t> edits{0};
  std::atomic<std::uint64_t> opens{0};
  std::atomic<std::uint64_t> decision_rpcs_during_edit{0};

  // Replies of edits that carried an "idem" key, shared by every
  // connection.
  IdemCache idem;
};

// The ops' state of a connection or a server. Every server whose requests
// reach the ops was made by make_ipc_server (ipc_server.hpp), with these
// states as the ops' own.
inline ConnectionState& op_state(const Connection& connection) {
  return static_cast<ConnectionState&>(*connection.op_state);
}
inline ServerState& op_state(const IpcServer& server) { return static_cast<ServerState&>(*server.op_state); }

// The teardown of a connection's state: closes its tables against late
// insertions, releases what they held and answers the tasks it aborted on
// the way.
std::vector<runtime::TaskHandle> close_connection_state(Connection& connection);

}  // namespace qm::ipc
