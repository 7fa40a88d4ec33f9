// Protocol 2 requests: the connection hands every admitted request here
// (`hand_request`, through its server's protocols). One whose op never
// waits is answered at once, unless its document is large or has a lane
// (then in that document's lane, document_lanes.hpp); the others run in a
// task of their own beside the connection. Either way the dispatch picks
// the op by its name (op_table.hpp), runs it and answers with exactly one
// reply before giving back its in-flight slot. An op that throws (a bug, an
// allocation failure) is answered "internal" and logged, in one place for
// both kinds, and the connection keeps serving.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/conn/request.hpp"
#include "qm/ipc/ops/op_table.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::ipc {

// Takes one admitted request (it holds an in-flight slot, given back after
// its reply): answered at once, on the connection's strand, when its op
// never waits and its document is small, else in a task of its own beside
// the connection or in its document's lane.
runtime::Awaitable<void> hand_request(std::shared_ptr<Connection> connection, Request request);

// Runs `handler` and queues the request's one reply. A handler that throws
// is answered "internal" and logged; a cancellation (the connection or the
// daemon going away) is no failure of the handler: it passes through, and
// the request ends without a reply.
runtime::Awaitable<void> run_request(std::shared_ptr<Connection> connection, Request request, OpHandler handler);

// The one reply to a request of an op that never waits (`entry` null: an
// unknown op): the writer's message when it wrote one (its text, or a
// payload pulled as it is sent), else the runner's outcome. A runner or
// writer that throws is answered "internal" and logged.
OutMessage answer_at_once(const std::shared_ptr<Connection>& connection, const Request& request,
                          const OpEntry* entry);

}  // namespace qm::ipc
