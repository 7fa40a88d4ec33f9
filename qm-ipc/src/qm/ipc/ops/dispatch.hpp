// Protocol 2 requests: the connection hands every admitted request here
// (`hand_request`, declared in conn/connection.hpp). One whose op never
// waits is answered at once, unless its document is large (then on the
// offload pool); the others run in a task of their own beside the
// connection. Either way the dispatch picks the op by its name (op_table.hpp),
// runs it and answers with exactly one reply before giving back its
// in-flight slot.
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

// Runs `handler` (null: the op is unknown) and queues the request's one
// reply. A handler that throws is answered "internal" and logged; only a
// cancellation passes through.
runtime::Awaitable<void> run_request(std::shared_ptr<Connection> connection, Request request, OpHandler handler);

// The one reply to a request of an op that never waits (`entry` null: an
// unknown op): the writer's text when it wrote one, else the runner's
// outcome. A runner or writer that throws is answered "internal" and
// logged.
std::string answer_at_once(const std::shared_ptr<Connection>& connection, const Request& request,
                           const OpEntry* entry);

}  // namespace qm::ipc
