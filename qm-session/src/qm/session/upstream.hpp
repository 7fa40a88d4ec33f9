// The upstream task: the one piece of code that talks to the collaboration
// service for a warm session. It connects through the manager's Connector,
// runs the Yjs sync exchange, applies the service's updates to the document,
// merges the service peers' awareness, forwards the service's messages to
// the session's subscribers, sends the queued writes (the outage queue) in
// order, publishes the session's status, and on every failure either
// reconnects after a backoff delay or ends the session with a refusal.
//
// The pure pieces (classification, backoff, failure texts) are exposed for
// tests and for the log lines.
#pragma once

#include "qm/runtime/duration.hpp"
#include "qm/runtime/wait.hpp"
#include "qm/transport/link.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qm::session {

class SessionManager;
class WarmSession;

enum class FailureClass { transient, refused_once, final };

// The classification of a connect or link failure, first matching rule:
// transient flag; close 1001/1006/1011/1012/1013/1014/4503; status
// 502/503/504; (status 403 or close 4403) whose reason is "could not verify
// access" or "power levels unreadable"; neither status nor close -> transient.
// Close 4403 with the detail exactly "no longer a member" -> final. Close
// 4403 the first time -> refused once. Anything else -> final.
FailureClass classify_failure(const transport::LinkError& error, bool refused_once);

// base * 2^min(attempt, 16), saturating, capped at `max`.
runtime::Nanos backoff_delay(std::uint32_t attempt, runtime::Nanos base, runtime::Nanos max);

// A delay as the log writes it: seconds in their shortest decimal form
// followed by "s" ("2s", "30s", "0.25s").
std::string format_delay_seconds(runtime::Nanos d);

// The text of a lost link: "HTTP {}: {}" with a status, the close
// explanation with a close code, else the message or "no answer".
std::string describe_link_error(const transport::LinkError& error);

// The task body. Ends when the manager is gone at a cycle start, after a
// final refusal, or when aborted (close_session) at any wait.
runtime::Awaitable<void> run_upstream(std::shared_ptr<WarmSession> session, std::weak_ptr<SessionManager> manager);

}  // namespace qm::session
