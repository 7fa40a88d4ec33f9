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

OpOutcome run_close(const std::shared_ptr<Connection>& connection, const json::Value& args) {
  return op_close(connection, args);
}

OpOutcome run_status(const std::shared_ptr<Connection>& connection, const json::Value&) {
  return op_status(*connection, runtime::Clock::now());
}

OpOutcome run_hello_again(const std::shared_ptr<Connection>&, const json::Value&) {
  return protocol::make_error(ErrorCode::invalid_op, "hello is the first frame only");
}

OpOutcome run_read_op(const std::shared_ptr<Connection>& connection, const json::Value& args) {
  return run_read(*connection, args);
}

OpOutcome run_edit_op(const std::shared_ptr<Connection>& connection, const json::Value& args) {
  return run_edit(*connection, args);
}

std::optional<IdemCache::Turn> edit_turn_op(Connection& connection, const json::Value& args) {
  return edit_turn(connection, args);
}

OpOutcome run_present_op(const std::shared_ptr<Connection>& connection, const json::Value& args) {
  return run_present(*connection, args);
}

OpOutcome run_comment_op(const std::shared_ptr<Connection>& connection, const json::Value& args) {
  return run_comment(*connection, args);
}

}  // namespace

const std::vector<OpEntry>& op_table() {
  // Answered at once (a runner): the document reads and edits, presence and
  // stage, comments, close, status and a second hello. The others wait (a
  // handler): "open", "summon" and "decide" for warm-ups or the decide
  // service, "watch" for its subscription's start.
  constexpr bool ON_DOCUMENT = true;
  constexpr bool ENDS_HANDLE = true;
  static const std::vector<OpEntry> table{
      {"open", &op_open},
      {"read", nullptr, &run_read_op, &write_read_reply, ON_DOCUMENT, !ENDS_HANDLE, nullptr, &read_stays_short},
      {"edit", nullptr, &run_edit_op, nullptr, ON_DOCUMENT, !ENDS_HANDLE, &edit_turn_op, &edit_stays_short},
      {"close", nullptr, &run_close, nullptr, !ON_DOCUMENT, ENDS_HANDLE},
      {"hello", nullptr, &run_hello_again},
      {"watch", &op_watch},
      {"status", nullptr, &run_status},
      {"summon", &op_summon},
      {"decide", &op_decide},
      {"present", nullptr, &run_present_op, nullptr, ON_DOCUMENT, !ENDS_HANDLE, nullptr, &present_stays_short},
      {"comment", nullptr, &run_comment_op, nullptr, ON_DOCUMENT},
  };
  return table;
}

const OpEntry* find_op(std::string_view op) {
  for (const OpEntry& entry : op_table())
    if (entry.name == op) return &entry;
  return nullptr;
}

}  // namespace qm::ipc
