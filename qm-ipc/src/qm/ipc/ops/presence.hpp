// The op "present" and the agent's caret: publishing, changing and
// withdrawing the agent's presence on the surface behind a handle, moving or
// clearing its caret, and passing stage commands to the surface.
//
// Carets are sent as Yjs relative positions in their JSON form, so that
// every editor of the room can place them whatever changes around them;
// requests count characters, the positions count UTF-16 units.
//
// Locks: the connection's handle table, then a participant, then (inside
// send_presence_frame) the session's state. The present op sends while the
// table is locked; a caret is computed under document locks alone, then
// stored and sent under the participant's lock. Stage commands take the
// document's write lock, then (briefly) the session's state, like an edit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qm/ipc/conn/connection.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/runtime/wait.hpp"
#include "qm/session/warm.hpp"

namespace qm::ipc {

// Puts the agent's caret at a UTF-16 offset of a root text, in the presence
// of the handle named by args' "handle". Does nothing without an offset and
// a root, when the handle has no presence, or when the offset has no
// position in the text (the caret stays where it was). Never fails.
void set_presence_cursor(Connection& connection, const json::Value& args, session::WarmSession& surface,
                         std::optional<std::uint32_t> offset, const std::optional<std::string>& root);

// Writes a stage command (an object) to the surface's "stage" map in one
// transaction and sends the change like an edit batch's (local_write.hpp);
// answers the whole stage afterwards. Refused with "backpressure" (nothing
// read or written) while the service is unreachable and the outage queue
// is full, with "invalid_op" when the command could take the document past
// what the service link takes, and with "invalid_op" for a command the
// stage refuses.
protocol::Result<json::Value> apply_stage_commands(session::WarmSession& surface, const json::Value& command);

// Whether the op stays short on a document of any size: it places no caret
// (that reads the whole text) and writes no stage command.
bool present_stays_short(const json::Value& args, const session::WarmSession& document);

// The op "present": "handle", and optionally "presence", "cursor", "stage",
// "leave"; steps run in that order and the first failure ends the op (the
// steps before it stay done).
protocol::Result<json::Value> run_present(Connection& connection, const json::Value& args);

}  // namespace qm::ipc
