// The decide operation: asks the service's decide endpoint how the agent
// should handle a task, within the client's deadline, and falls back to a
// local decision (saying why) whenever the endpoint cannot give a usable
// one. Around the exchange it warms the surfaces the agent expects to need,
// waits a bounded time for the surface the decision continues in, verifies a
// signed bundle when keys are pinned, and caches the outcome by task
// reference for later summons.
//
// Only three failures end the operation with an error ("invalid_op"): a
// task that is not an object or has no string "room", a request that cannot
// be built from the client's values, and a failed rebuild after a refused
// bundle. Everything that goes wrong with the endpoint becomes a fallback.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/runtime/task.hpp"

namespace qm::decision {

class DecisionClient;

// Warms the surface (room, kind) and drops the outcome, whatever it is:
// nothing is held once the returned task ends.
using SurfaceWarmer = std::function<runtime::Awaitable<void>(std::string room, std::string kind)>;

struct DecideInputs {
  // The task's "room" when it is a non-empty string, else empty: the room
  // whose surfaces are warmed.
  std::string room;
  SurfaceWarmer warm;
  // The daemon's own digest of the room.
  json::Value daemon_digest;
  std::shared_ptr<DecisionClient> client;
  json::Value task;
  // The client's facts (an object); its "digest" is merged with the daemon's.
  json::Value facts;
  // The request's "speculate" argument: kinds to warm while the decision is
  // made (see speculated_kinds).
  json::Value speculate;
  // The session manager's warm cap: more warm-ups than the registry holds
  // would only evict each other.
  std::size_t warm_cap = 16;
  // The clock of the "timing" figures (null: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// The kinds a decide warms: the distinct string elements of `speculate` when
// it is an array, in order of their first appearance, at most `cap` of them;
// other elements, repeats and the kinds past the cap are ignored (the list
// is not read past the cap).
std::vector<std::string> speculated_kinds(const json::Value& speculate, std::size_t cap);

// {"bundle": decision, "reason": text or null, "source": "cloud" or
// "fallback", "timing": {"critical_ms", "digest_ms", "rtt_ms", "server_ms",
// "wall_ms"}}, or the error body of one of the three failures above.
runtime::Awaitable<protocol::Result<json::Value>> fetch_decision(DecideInputs inputs);

// A task that warms (room, kind) through `warm`; it holds nothing
// afterwards and may be aborted at any point.
runtime::TaskHandle spawn_prewarm(const runtime::Executor& executor, std::string room, std::string kind,
                                   const SurfaceWarmer& warm);

// An interval in milliseconds as the timing reports it: whole microseconds
// (halves away from zero) over 1000; a negative interval is 0.
double interval_ms(std::chrono::nanoseconds interval);

}  // namespace qm::decision
