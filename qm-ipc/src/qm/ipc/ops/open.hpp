// The op "open": acquires the warm surface of (room, kind) and registers a
// handle for it on the connection, with its watcher and, when asked, the
// agent's presence.
#pragma once

#include <memory>

#include "qm/ipc/conn/connection.hpp"
#include "qm/json/value.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::ipc {

runtime::Awaitable<OpOutcome> op_open(std::shared_ptr<Connection> connection, json::Value args);

// "{}" rounded to one decimal, half away from zero, written in the shortest
// form that keeps one decimal (12.0, 0.3).
json::Value one_decimal(double value);

}  // namespace qm::ipc
