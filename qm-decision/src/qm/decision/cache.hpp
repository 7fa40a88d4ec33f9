// The decision cache: the decision of every recent decide, kept by its task
// reference so that a later summon can claim a collaborator the decision
// grants without asking the service again, and the task references whose
// signed bundle was refused, so that a summon on them is refused with its
// own error until the mark runs out.
//
// Times are wall-clock seconds since the Unix epoch as doubles, always given
// by the caller (tests step them by hand). An entry is current while its
// expiry is strictly later than now.
//
// The cache is bounded: at most `max_entries` decisions holding at most
// `max_bytes` (an estimate of the memory each decision, its room and its
// task reference hold), and at most `max_entries` unverified marks. Entries
// are indexed by expiry, so that every write drops the expired ones at the
// front of the index without a scan, and, when a write goes over a cap,
// evicts those that expire first (the earliest written first among equal
// expiries) until the cache is within its caps again. A summon on an
// evicted decision is refused like one on a decision that ran out.
//
// Thread safety: every member function takes the cache's own lock for that
// one operation; the lock is never held across a wait, and the data is
// reached only through these functions.
#pragma once

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace qm::decision {

class DecisionClient;

// How long a decision without its own "expires_at", a local fallback
// decision and an unverified mark stay current.
inline constexpr double DECISION_TTL_SECONDS = 600.0;

// The caps of the daemon's decision cache.
inline constexpr std::size_t DECISION_CACHE_MAX_ENTRIES = 4096;
inline constexpr std::size_t DECISION_CACHE_MAX_BYTES = 32u << 20;

struct DecisionCacheLimits {
  std::size_t max_entries = DECISION_CACHE_MAX_ENTRIES;
  std::size_t max_bytes = DECISION_CACHE_MAX_BYTES;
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

// A grant found for a summon: a copy of the decision's "collaborators"
// "summon" entry (whatever its type) and of the room stored with it.
struct SummonGrant {
  json::Value grant;
  std::string room;
  friend bool operator==(const SummonGrant&, const SummonGrant&) = default;
};

// The memory a decision held in the cache is counted for: its nodes, texts
// and members, approximately.
std::size_t decision_footprint(const json::Value& decision);

namespace detail {

// Values by task reference, each with an expiry and a size in bytes, and an
// index ordered by (expiry, order of writing) that finds the expired and
// the first-expiring entries at its front.
template <class T>
class ExpiringMap {
 public:
  struct Entry {
    double expiry = 0;
    std::size_t bytes = 0;
    std::uint64_t written = 0;
    T value;
  };

  const Entry* find(std::string_view key) const;
  // Inserts or replaces the entry of `key`.
  void put(std::string_view key, double expiry, std::size_t bytes, T value);
  void erase(std::string_view key);
  // Drops every entry whose expiry is at or before `now`.
  void drop_expired(double now);
  // Drops the first-expiring entries until at most `max_entries` holding at
  // most `max_bytes` remain.
  void drop_over(std::size_t max_entries, std::size_t max_bytes);

  std::size_t size() const { return map_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  using Map = std::unordered_map<std::string, Entry, TaskRefHash, TaskRefEqual>;
  // The key views point into the map's nodes, which do not move.
  using Order = std::set<std::tuple<double, std::uint64_t, std::string_view>>;

  void erase(typename Map::iterator it);

  Map map_;
  Order order_;
  std::size_t bytes_ = 0;
  std::uint64_t writes_ = 0;
};

}  // namespace detail

class DecisionCache {
 public:
  explicit DecisionCache(DecisionCacheLimits limits = {}) : limits_(limits) {}
  DecisionCache(const DecisionCache&) = delete;
  DecisionCache& operator=(const DecisionCache&) = delete;

  // A decision from the service: current until its "expires_at" (when it is
  // an object holding a readable one, even one in the past), else for
  // DECISION_TTL_SECONDS. Clears the task's unverified mark and replaces any
  // earlier entry.
  void cache_decision(std::string_view task_ref, std::string_view room, json::Value decision, double now);

  // A local fallback decision: current for DECISION_TTL_SECONDS whatever its
  // members say; an unverified mark of the task stays.
  void cache_fallback_decision(std::string_view task_ref, std::string_view room, json::Value decision, double now);

  // A task whose signed bundle was refused: its decision goes, and it is
  // marked unverified for DECISION_TTL_SECONDS (a later mark restarts the
  // time).
  void mark_unverified(std::string_view task_ref, double now);

  // The summon grant at `index` of the task's current decision. Failures, in
  // the order checked (R is the task reference quoted as repr_value quotes a
  // string):
  //   decision_unverified  "the bundle for R failed verification; decide again"
  //   decision_expired     "no live bundle for R; decide again" (never held,
  //                        run out, or evicted)
  //   not_permitted        "the bundle for R grants N summon(s)"
  protocol::Result<SummonGrant> find_summon_grant(std::string_view task_ref, std::int64_t index, double now) const;

  struct Usage {
    std::size_t decisions = 0;
    std::size_t marks = 0;
    std::size_t bytes = 0;  // of the decisions
  };
  // What the cache holds now, expired entries that no write has met yet
  // included.
  Usage usage() const;

 private:
  struct CachedDecision {
    std::string room;  // the room the decision was made for
    json::Value decision;  // the whole decision as accepted, or the fallback
  };
  struct Mark {};

  // Drops what expired, writes the entry (clearing the task's mark when
  // asked) and evicts down to the caps, all under one lock.
  void put_decision(std::string_view task_ref, std::string_view room, json::Value decision, double expiry,
                    double now, bool clears_mark);

  const DecisionCacheLimits limits_;
  mutable std::mutex mu_;
  detail::ExpiringMap<CachedDecision> live_;
  detail::ExpiringMap<Mark> unverified_;
};

// The summon grant of the client's cache. The summon op passes the
// request's "task_ref", its "index" and the wall-clock time
// (`system_time_seconds` of system_clock::now(), see bundle.hpp).
protocol::Result<SummonGrant> lookup_summon_grant(DecisionClient& client, std::string_view task_ref,
                                                  std::int64_t index, double now);

}  // namespace qm::decision
