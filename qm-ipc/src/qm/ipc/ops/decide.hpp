// The op "decide": asks the decision service what to do about a task, with
// the daemon's digest of the room and speculative warm-ups of the surfaces
// it may need.
#pragma once

#include <memory>

#include "qm/ipc/conn/connection.hpp"
#include "qm/json/value.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::ipc {

// Refused "unsupported_op" when the daemon has no decision client.
runtime::Awaitable<OpOutcome> op_decide(std::shared_ptr<Connection> connection, json::Value args);

}  // namespace qm::ipc
