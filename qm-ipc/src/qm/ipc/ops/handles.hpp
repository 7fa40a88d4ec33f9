// Handles and their ends: finding the surface behind a handle name, the
// handle watcher that tells the client when a surface ends for good, the op
// "close", and the ending of subscriptions (one at a time, or all of one
// handle).
//
// A handle ends exactly once: whoever removes its entry from the
// connection's table (the op "close", its watcher, the teardown) releases
// what it held; the others find nothing and do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/ops/connection_state.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/runtime/task.hpp"

namespace qm::ipc {

// The warm surface named by args' "handle". Failures: "`handle` is
// required", "no handle {} on this connection", or the surface's own end
// body when it has ended.
protocol::Result<std::shared_ptr<session::WarmSession>> resolve_handle(Connection& connection, const json::Value& args);

// The open-post cell of the handle named by args' "handle" (the surface's
// status is not looked at).
protocol::Result<std::shared_ptr<OpenPostCell>> lookup_handle_entry(Connection& connection, const json::Value& args);

// The body of a handle's watcher task: waits for its surface to end; when
// the connection still holds the handle, removes it, ends its subscriptions
// ("closed"), releases the holder and sends {"event":"handle.closed",…}.
runtime::Awaitable<void> watch_handle_end(std::string name, std::shared_ptr<session::WarmSession> surface,
                                          std::weak_ptr<Connection> connection);

// Releases what an entry holds: aborts its watcher, withdraws its presence
// (the offline message), then gives back its holder count.
void release_handle(HandleEntry entry);

// The op "close": by "handle" (a string) or else by "sub".
protocol::Result<json::Value> op_close(Connection& connection, const json::Value& args);

// Ends every subscription of a handle with the reason "closed".
void end_handle_subscriptions(Connection& connection, const std::string& name);

// Ends one subscription: removes it, tells the client when a reason is given
// ({"event":"sub.ended",…}, queued by a task of its own), drops its events
// not yet queued for the writer, leaves its handle's changed fan-out and
// aborts its tasks. Answers the aborted tasks (to join, when the caller must know they
// are gone); nothing when there was no such subscription.
std::vector<runtime::TaskHandle> end_subscription(Connection& connection, std::uint64_t id,
                                                  std::optional<std::string> reason);

// "not_found", "the handle closed".
protocol::ErrorBody handle_closed_error();

// Queues one event text on a connection's outbound queue, waiting for room;
// dropped silently when the writer has gone.
runtime::Awaitable<void> send_event_text(OutboundQueue::Sender outbound, std::string event);

}  // namespace qm::ipc
