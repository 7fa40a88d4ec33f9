// Protocol 2 requests: the connection hands every admitted request here
// (`hand_request`, declared in conn/connection.hpp). One whose op never
// waits is answered at once, unless its document is large (then on the
// offload pool); the others run in a task of their own beside the
// connection. Either way the dispatch picks the op by its name, runs it and
// answers with exactly one reply before giving back its in-flight slot. The
// op "open" lives here too.
//
// The op table is a list of (name, handler) pairs compared byte for byte;
// ops of other parts of the server plug in there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/conn/request.hpp"
#include "qm/ipc/ops/idem_cache.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::ipc {

using OpHandler = runtime::Awaitable<OpOutcome> (*)(std::shared_ptr<Connection> connection, json::Value args);
// An op that never waits: it answers from what is at hand, in plain code.
using OpRunner = OpOutcome (*)(const std::shared_ptr<Connection>& connection, const json::Value& args);
// The whole text of a successful reply to `id`, written by the op itself
// when building the result as a value first would copy a large part of it;
// none when the op leaves the request to its runner (another view, an
// error). It never waits.
using ReplyWriter = std::optional<std::string> (*)(Connection& connection, const json::Value& id,
                                                   const json::Value& args);
// The turn a request must have before it runs (an edit with an idempotency
// key: IdemCache::take_turn); none when it needs none.
using TurnTaker = std::optional<IdemCache::Turn> (*)(Connection& connection, const json::Value& args);

// One op: either a `handler` that may wait (it runs in a task of its own),
// or a `runner` that never waits (the connection answers it at once, on its
// own strand), with a `writes_reply` tried first. An op `on_document` reads
// or writes the document of the handle it names: when that document is
// large (WarmSession::is_large) its runner goes to the offload pool instead,
// in a task beside the connection, so that neither the worker nor the
// connection's other requests wait for it. A runner with `takes_turn` runs
// only once it has the turn that function gives it, holding it until its
// reply is built; a request whose turn has not come waits for it in a task
// of its own, so neither the worker nor the connection waits.
struct OpEntry {
  std::string_view name;
  OpHandler handler = nullptr;
  OpRunner runner = nullptr;
  ReplyWriter writes_reply = nullptr;
  bool on_document = false;
  TurnTaker takes_turn = nullptr;
};

// The ops the dispatcher knows, in table order.
const std::vector<OpEntry>& op_table();

// The table entry of `op`; none for an unknown op.
const OpEntry* find_op(std::string_view op);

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

// The op "open": acquires the warm surface of (room, kind) and registers a
// handle for it.
runtime::Awaitable<OpOutcome> op_open(std::shared_ptr<Connection> connection, json::Value args);

// "{}" rounded to one decimal, half away from zero, written in the shortest
// form that keeps one decimal (12.0, 0.3).
json::Value one_decimal(double value);

}  // namespace qm::ipc
