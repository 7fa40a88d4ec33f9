// The op table: every protocol 2 op the dispatcher knows, by name, with how
// it runs. The table is a list of (name, handler) pairs compared byte for
// byte; ops of other parts of the server plug in there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/ops/idem_cache.hpp"
#include "qm/json/value.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::session {
class WarmSession;
}

namespace qm::ipc {

using OpHandler = runtime::Awaitable<OpOutcome> (*)(std::shared_ptr<Connection> connection, json::Value args);
// An op that never waits: it answers from what is at hand, in plain code.
using OpRunner = OpOutcome (*)(Connection& connection, const json::Value& args);
// The successful reply to `id`, written by the op itself when building the
// result as a value first would copy a large part of it: its whole text,
// or for a large one, a payload written as it is sent (OutMessage::pulled);
// none when the op leaves the request to its runner (another view, an
// error). It never waits.
using ReplyWriter = std::optional<OutMessage> (*)(Connection& connection, const json::Value& id,
                                                  const json::Value& args);
// The turn a request must have before it runs (an edit with an idempotency
// key: IdemCache::take_turn); none when it needs none.
using TurnTaker = std::optional<IdemCache::Turn> (*)(Connection& connection, const json::Value& args);
// Whether a request's work stays short on `document` however large it is
// (a few characters appended, an insert in a short piece of the text, a
// view that reads nothing of the document), given a small frame: told from
// the request and from cheap looks at the document (lengths it keeps,
// walks from its search markers that stop at a bound), never by reading
// much of it, nor by waiting for it (a document that a write holds is not
// looked at: its work is then taken as long).
using ShortWork = bool (*)(const json::Value& args, const session::WarmSession& document);

// One op: either a `handler` that may wait (it runs in a task of its own),
// or a `runner` that never waits (the connection answers it at once, on its
// own strand), with a `writes_reply` tried first. An op `on_document` reads
// or writes the document of the handle it names: when its work is long (on
// a large document, WarmSession::is_large, unless the op `stays_short` for
// this request there) its runner goes to the offload pool instead, in its
// document's lane beside the connection, so that neither the worker
// nor the connection's requests on other documents wait for it. An op that
// `ends_handle` ends a handle or a subscription: it takes effect after the
// requests on that handle's document sent before it (document_lanes.hpp).
// A runner with `takes_turn` runs only once it has the turn that function
// gives it, holding it until its reply is built; a request whose turn has
// not come waits for it in its document's lane, so that neither the worker
// nor the connection's requests on other documents wait.
//
// Rows name what they set (designated initializers); what a row leaves out
// keeps the default below.
struct OpEntry {
  std::string_view name;
  OpHandler handler = nullptr;
  OpRunner runner = nullptr;
  ReplyWriter writes_reply = nullptr;
  bool on_document = false;
  bool ends_handle = false;
  TurnTaker takes_turn = nullptr;
  ShortWork stays_short = nullptr;
};

// The ops the dispatcher knows, in table order.
const std::vector<OpEntry>& op_table();

// The table entry of `op`; none for an unknown op.
const OpEntry* find_op(std::string_view op);

}  // namespace qm::ipc
