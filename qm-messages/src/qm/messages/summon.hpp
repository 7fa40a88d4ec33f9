// Summons. An agent that needs a person or another agent on one of the
// room's surfaces gets a SummonAction: the body and Matrix content of an
// "m.room.message" that mentions the invitee and points at the surface. The
// client sends it itself. A summon is either "explicit" (everything named in
// the request) or comes from a "bundle": a grant of an earlier decision,
// which the caller looks up in the decision cache and hands over as plain
// data (task reference, the decision's room, the grant entry).
//
// Pure functions of their arguments; every refusal is invalid_op.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qm/json/value.hpp"
#include "qm/messages/args.hpp"

namespace qm::messages {

// Contexts are clipped to this many characters, on one line.
inline constexpr std::size_t SUMMON_CONTEXT_CHARS = 400;

struct SummonMessage {
  std::string body;
  json::Value content;  // {"m.mentions", "vondel.collab.doc.summon"}
};

// Checks the user id (Matrix shape @local:server once stripped) and the kind
// (one of board, db, html, kanban, markdown, sheet, or a page variant or the
// readme of a text kind), and builds the body and content.
Result<SummonMessage> build_summon_message(std::string_view room, std::string_view user_id, std::string_view kind,
                                           std::optional<std::string_view> context);

// {"action": SummonAction} from the request's "room", "invitee", "kind" and
// optional "context".
Result<json::Value> summon_action_explicit(const json::Value& args);

// {"action": SummonAction} from a cached grant: its "mxid" and "kind" (both
// strings) and its "context" when that is a string.
Result<json::Value> summon_action_from_grant(std::string_view task_ref, std::string_view room,
                                             const json::Value& grant);

}  // namespace qm::messages
