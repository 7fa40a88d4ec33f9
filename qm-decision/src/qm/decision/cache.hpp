// The decision cache: the decision of every recent decide, kept by its task
// reference so that a later summon can claim a collaborator the decision
// grants without asking the service again, and the task references whose
// signed bundle was refused, so that a summon on them is refused with its
// own error until the mark runs out.
//
// Times are wall-clock seconds since the Unix epoch as doubles, always given
// by the caller (tests step them by hand). An entry is current while its
// expiry is strictly later than now. The maps have no size limit: an entry
// leaves when a write's purge finds it expired, when it is replaced, or when
// a write for the same task reference removes it.
//
// Thread safety: the cache_*, mark_unverified, purge_expired and
// find_summon_grant functions expect the caller to hold the cache's mutex
// (`lock_decision_cache`) for the one call, never across a wait.
// `lookup_summon_grant` takes it itself.
#pragma once

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm::decision {

class DecisionClient;

// How long a decision without its own "expires_at", a local fallback
// decision and an unverified mark stay current.
inline constexpr double DECISION_TTL_SECONDS = 600.0;

struct CachedDecision {
  std::string room;  // the room the decision was made for
  double expiry = 0;  // stale from this time on
  json::Value decision;  // the whole decision as accepted, or the fallback
};

// A hash of task references keyed with a per-process random seed, so that
// outside parties cannot pick references that all land in one bucket.
struct TaskRefHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept;
};

struct TaskRefEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

struct DecisionCache {
  std::mutex mu;  // the cache lock
  std::unordered_map<std::string, CachedDecision, TaskRefHash, TaskRefEqual> live;
  // Task reference -> the time its unverified mark runs out.
  std::unordered_map<std::string, double, TaskRefHash, TaskRefEqual> unverified;
};

// A grant found for a summon: a copy of the decision's "collaborators"
// "summon" entry (whatever its type) and of the room stored with it.
struct SummonGrant {
  json::Value grant;
  std::string room;
  friend bool operator==(const SummonGrant&, const SummonGrant&) = default;
};

// Removes every live entry and every unverified mark whose expiry is at or
// before `now`.
void purge_expired(DecisionCache& cache, double now);

// A decision from the service: current until its "expires_at" (when it is an
// object holding a readable one, even one in the past), else for
// DECISION_TTL_SECONDS. Clears the task's unverified mark and replaces any
// earlier entry. Purges first.
void cache_decision(DecisionCache& cache, std::string_view task_ref, std::string_view room, json::Value decision,
                    double now);

// A local fallback decision: current for DECISION_TTL_SECONDS whatever its
// members say; an unverified mark of the task stays. Purges first.
void cache_fallback_decision(DecisionCache& cache, std::string_view task_ref, std::string_view room,
                             json::Value decision, double now);

// A task whose signed bundle was refused: its live entry goes, and it is
// marked unverified for DECISION_TTL_SECONDS (a later mark restarts the
// time). Purges first.
void mark_unverified(DecisionCache& cache, std::string_view task_ref, double now);

// The summon grant at `index` of the task's current decision. Failures, in
// the order checked (R is the task reference quoted as repr_value quotes a
// string):
//   decision_unverified  "the bundle for R failed verification; decide again"
//   decision_expired     "no live bundle for R; decide again"
//   not_permitted        "the bundle for R grants N summon(s)"
// Does not purge.
protocol::Result<SummonGrant> find_summon_grant(const DecisionCache& cache, std::string_view task_ref,
                                                std::int64_t index, double now);

// The cache lock of `client`.
std::unique_lock<std::mutex> lock_decision_cache(DecisionClient& client);

// find_summon_grant on the client's cache under its lock. The summon op
// passes the request's "task_ref", its "index" and the wall-clock time
// (`system_time_seconds` of system_clock::now(), see bundle.hpp).
protocol::Result<SummonGrant> lookup_summon_grant(DecisionClient& client, std::string_view task_ref,
                                                  std::int64_t index, double now);

}  // namespace qm::decision
