// Decisions as the daemon reads them: the shape check a decision from the
// service must pass, the local decision built when the service cannot give a
// usable one, and the surface kind a decision continues in. Beyond these
// checks the decision is handed to the client untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qm/json/value.hpp"

namespace qm::decision {

// None when the decision is acceptable for the task `task_ref`; otherwise
// the text of the first rule it breaks: "not an object", "answers another
// task", "unknown delivery", "surface does not match delivery", "malformed
// surface", "malformed context", "malformed collaborators", "malformed
// reply".
std::optional<std::string> validate_decision(const json::Value& decision, std::string_view task_ref);

// The decision made without the service: answer in the chat, in the thread
// of the task's "thread_root" (else "reply_to") when it has one, otherwise
// in the room. `task` is a decide request's task; a value that is not an
// object reads as an empty task.
json::Value local_fallback_decision(const json::Value& task);

// The surface kind the decision continues in: "db" for a continued "db"
// surface, else the continued surface's "target" when it is a string.
std::optional<std::string> continue_target(const json::Value& decision);

}  // namespace qm::decision
