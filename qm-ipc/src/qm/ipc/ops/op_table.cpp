// The op table; see op_table.hpp.
#include "qm/ipc/ops/op_table.hpp"

#include "qm/ipc/ops/decide.hpp"
#include "qm/ipc/ops/edit.hpp"
#include "qm/ipc/ops/handles.hpp"
#include "qm/ipc/ops/messages.hpp"
#include "qm/ipc/ops/open.hpp"
#include "qm/ipc/ops/presence.hpp"
#include "qm/ipc/ops/read.hpp"
#include "qm/ipc/ops/status.hpp"
#include "qm/ipc/ops/watch.hpp"
#include "qm/runtime/duration.hpp"

namespace qm::ipc {

using protocol::ErrorCode;

namespace {

// The status op reads the clock here, so that op_status can be stepped with
// a time of its own.
OpOutcome run_status(Connection& connection, const json::Value&) {
  return op_status(connection, runtime::Clock::now());
}

OpOutcome run_hello_again(Connection&, const json::Value&) {
  return protocol::make_error(ErrorCode::invalid_op, "hello is the first frame only");
}

}  // namespace

const std::vector<OpEntry>& op_table() {
  // Answered at once (a runner): the document reads and edits, presence and
  // stage, comments, close, status and a second hello. The others wait (a
  // handler): "open", "summon" and "decide" for warm-ups or the decide
  // service, "watch" for its subscription's start.
  static const std::vector<OpEntry> table{
      {.name = "open", .handler = &op_open},
      {.name = "read",
       .runner = &run_read,
       .writes_reply = &write_read_reply,
       .on_document = true,
       .stays_short = &read_stays_short},
      {.name = "edit",
       .runner = &run_edit,
       .on_document = true,
       .takes_turn = &edit_turn,
       .stays_short = &edit_stays_short},
      {.name = "close", .runner = &op_close, .ends_handle = true},
      {.name = "hello", .runner = &run_hello_again},
      {.name = "watch", .handler = &op_watch},
      {.name = "status", .runner = &run_status},
      {.name = "summon", .handler = &op_summon},
      {.name = "decide", .handler = &op_decide},
      {.name = "present", .runner = &run_present, .on_document = true, .stays_short = &present_stays_short},
      {.name = "comment", .runner = &run_comment, .on_document = true},
  };
  return table;
}

const OpEntry* find_op(std::string_view op) {
  for (const OpEntry& entry : op_table())
    if (entry.name == op) return &entry;
  return nullptr;
}

}  // namespace qm::ipc
