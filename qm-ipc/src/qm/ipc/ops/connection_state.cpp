// The ops' state of a connection and of the server, and the connection's
// teardown of it; see connection_state.hpp.
#include "qm/ipc/ops/connection_state.hpp"

#include "qm/ipc/ops/handles.hpp"
#include "qm/ipc/ops/watch.hpp"

namespace qm::ipc {

// Sets up the server-wide state and takes a connection's state apart. The teardown drains
// subscriptions first, then the handles they name, then the shared events, and drops the document
// lanes last. Along the way it gathers task handles, which it returns to the caller without
// waiting for them.
ServerState::ServerState(const ServerConfig& config, std::shared_ptr<session::SessionManager> sessions_,
                         std::shared_ptr<decision::DecisionClient> decider_)
    : sessions(std::move(sessions_)),
      decider(std::move(decider_)),
      started(runtime::Clock::now()),
      handles(config.handles),
      events_queue(config.events_queue),
      idem_ttl(config.idem_ttl) {}

std::vector<runtime::TaskHandle> close_connection_state(Connection& connection) {
  ConnectionState& state = op_state(connection);
  std::vector<runtime::TaskHandle> aborted;
  for (auto& [id, sub] : state.subs.close_and_drain()) {
    for (runtime::TaskHandle& task : sub.tasks) {
      task.abort();
      aborted.push_back(std::move(task));
    }
  }
  for (auto& [name, entry] : state.handles.close_and_drain()) {
    // Copied, not moved: `release_handle` is given the whole entry next, with its watcher still in
    // place.
    aborted.push_back(entry.watcher);
    release_handle(std::move(entry));
  }
  for (runtime::TaskHandle& task : close_connection_events(connection)) aborted.push_back(std::move(task));
  drop_document_lanes(connection);
  return aborted;
}

}  // namespace qm::ipc
