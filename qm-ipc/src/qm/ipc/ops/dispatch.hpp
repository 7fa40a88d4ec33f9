// Protocol 2 requests: the connection hands every admitted request here
// (`hand_request`, declared in conn/connection.hpp). One whose op never
// waits is answered at once; the others run in a task of their own
// (`spawn_request`). Either way the dispatch picks the handler by the op
// name, runs it and answers with exactly one reply before giving back its
// in-flight slot. The op "open" lives here too.
//
// The op table is a list of (name, handler) pairs compared byte for byte;
// ops of other parts of the server plug in there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/conn/request.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::ipc {

using OpHandler = runtime::Awaitable<OpOutcome> (*)(std::shared_ptr<Connection> connection, json::Value args);
// The whole text of a successful reply to `id`, written by the op itself
// when building the result as a value first would copy a large part of it;
// none when the op leaves the request to its handler (another view, an
// error). It never waits.
using ReplyWriter = std::optional<std::string> (*)(Connection& connection, const json::Value& id,
                                                   const json::Value& args);

struct OpEntry {
  std::string_view name;
  OpHandler handler;
  // The handler never waits (no co_await that can suspend): the connection
  // answers the op on its own strand instead of in a task.
  bool answers_at_once = false;
  ReplyWriter writes_reply = nullptr;
};

// The ops the dispatcher knows, in table order.
const std::vector<OpEntry>& op_table();

// Whether the op is answered on the connection's strand: its table entry
// says so, and an unknown op is refused at once too.
bool answers_at_once(std::string_view op);

// Starts the request's task; the request already holds an in-flight slot,
// which the task gives back after its reply was queued.
void spawn_request(std::shared_ptr<Connection> connection, Request request);

// The whole life of one request (see spawn_request).
runtime::Awaitable<void> dispatch_request(std::shared_ptr<Connection> connection, Request request);

// Runs `handler` (null: the op is unknown), after `writer` when there is one
// and it did not write the reply, and queues the request's one reply. A
// handler or writer that throws is answered "internal" and logged; only a
// cancellation passes through.
runtime::Awaitable<void> run_request(std::shared_ptr<Connection> connection, Request request, OpHandler handler,
                                     ReplyWriter writer = nullptr);

// The op "open": acquires the warm surface of (room, kind) and registers a
// handle for it.
runtime::Awaitable<OpOutcome> op_open(std::shared_ptr<Connection> connection, json::Value args);

// "{}" rounded to one decimal, half away from zero, written in the shortest
// form that keeps one decimal (12.0, 0.3).
json::Value one_decimal(double value);

}  // namespace qm::ipc
