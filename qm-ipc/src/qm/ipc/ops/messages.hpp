// The ops "comment" and "summon": room messages handed to the client as
// actions. Neither sends anything to the room nor writes to a document; the
// contents are built by qm/messages, this file finds what they need.
//
// "comment" resolves the handle and, for a Doc surface, holds one read
// transaction of its text while the comment is anchored. "summon" either
// takes everything from the request ("explicit": true) and then makes sure
// the summoned surface is warm before answering, or claims a grant of an
// earlier decide from the decision cache and warms nothing. The cache's
// types live in qm/decision, above the message builders, so the grant is
// looked up here and handed on as plain data.
#pragma once

#include <memory>

#include "qm/ipc/conn/connection.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/runtime/wait.hpp"

namespace qm::decision {
class DecisionClient;
}

namespace qm::ipc {

// The result of qm/messages' comment_action, or the handle's error.
protocol::Result<json::Value> run_comment(Connection& connection, const json::Value& args);

// The grant form of a summon: "task_ref" (string) and "index" (an integer
// in the signed 64-bit range) looked up in the decision cache at wall-clock
// time `now` (seconds since the Unix epoch). A daemon without a decision
// client has an empty cache.
protocol::Result<json::Value> summon_from_grant(decision::DecisionClient* decider, const json::Value& args,
                                                double now);

runtime::Awaitable<protocol::Result<json::Value>> op_summon(std::shared_ptr<Connection> connection,
                                                            json::Value args);

}  // namespace qm::ipc
