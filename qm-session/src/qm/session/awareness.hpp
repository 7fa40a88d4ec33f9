// The awareness states of the service's peers, as a session keeps them.
//
// A session keeps what a Yjs peer keeps of the others: a state not renewed
// within AWARENESS_OUTDATED is dropped, and every state is dropped when the
// link to the service goes (the service no longer vouches for them). Unlike
// a Yjs peer it also bounds what the service can make it hold: at most
// MAX_PEER_STATES states of at most MAX_PEER_STATE_BYTES of state text
// together. A new client past the count takes the place of the state that
// has gone unchanged the longest, once that one has gone unchanged for the
// outdated time (renewed, never changed: a peer that only keeps its place),
// and is skipped as an older clock is otherwise: a crowd of renewed states
// cannot keep a newcomer out for ever, and one that changed lately is never
// pushed out. One past the bytes pushes out, largest first, the states
// larger than itself when that makes room, and is skipped otherwise: a few
// big states cannot keep smaller ones out, and pushing out only larger ones
// never lets two peers take turns throwing each other out.
#pragma once

#include "qm/json/value.hpp"
#include "qm/protocol/sync.hpp"
#include "qm/runtime/duration.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace qm::session {

using protocol::ByteView;

// How long a peer's state lasts without renewal (Yjs peers renew theirs
// every 15 s and drop others' after 30 s).
inline constexpr runtime::Nanos AWARENESS_OUTDATED = std::chrono::seconds(30);
// Most peer states a session holds, and most bytes of their state texts
// (as the service sent them) together.
inline constexpr std::size_t MAX_PEER_STATES = 1024;
inline constexpr std::size_t MAX_PEER_STATE_BYTES = 1024u * 1024;

// One peer's awareness: the last accepted clock and state (a JSON value,
// never null), the size of the state's text, when it was last renewed and
// when its state last changed (a renewal with the same state changes
// nothing).
struct AwarenessState {
  std::uint64_t clock = 0;
  json::Value state;
  std::size_t bytes = 0;
  runtime::TimePoint renewed{};
  runtime::TimePoint changed{};
};
// Client id -> state, ordered by client id.
using AwarenessMap = std::map<std::uint64_t, AwarenessState>;

// The service peers' awareness, stepped with the time: no clock of its own.
class PeerAwareness {
 public:
  struct Limits {
    std::size_t states = MAX_PEER_STATES;
    std::size_t bytes = MAX_PEER_STATE_BYTES;
    runtime::Nanos outdated = AWARENESS_OUTDATED;
  };
  PeerAwareness() = default;
  explicit PeerAwareness(Limits limits) : limits_(limits) {}

  // Merges one awareness update, renewed at `now`: entries are read until
  // the first unreadable one; an entry older than the stored clock is
  // skipped (an equal clock replaces); a state that is JSON null or does not
  // parse (nesting of 128 levels or more included) removes the client; a
  // new client past the count bound takes the place of the state unchanged
  // the longest when that one has been unchanged for the outdated time, and
  // is skipped otherwise; a state past the byte bound
  // makes room by dropping the largest states held that are larger than it
  // (other clients'), or is skipped when those would not make room.
  void merge(ByteView payload, runtime::TimePoint now);
  // Drops the states last renewed `outdated` or longer before `now`;
  // answers how many.
  std::size_t expire(runtime::TimePoint now);
  // Drops every state.
  void clear();

  // Whether a state renewed at `renewed` is still current at `now`.
  bool current(const AwarenessState& s, runtime::TimePoint now) const { return now - s.renewed < limits_.outdated; }
  const AwarenessMap& states() const { return states_; }
  // Bytes of the state texts held.
  std::size_t bytes() const { return bytes_; }

 private:
  void erase(AwarenessMap::iterator it);
  // The clients other than `client` whose states, larger than `size` and
  // taken largest first, free `needed` bytes (> 0); none when they cannot.
  std::vector<std::uint64_t> larger_making_room(std::uint64_t client, std::size_t size, std::size_t needed) const;
  // The client whose state has been unchanged the longest, when that has
  // lasted the outdated time at `now`.
  std::optional<std::uint64_t> silent_longest(runtime::TimePoint now) const;

  Limits limits_;
  AwarenessMap states_;
  // (bytes, client) of every state held, to find the largest at once.
  std::set<std::pair<std::size_t, std::uint64_t>> by_size_;
  // (changed, client) of every state held, to find the one unchanged the
  // longest at once.
  std::set<std::pair<runtime::TimePoint, std::uint64_t>> by_change_;
  std::size_t bytes_ = 0;
};

}  // namespace qm::session
