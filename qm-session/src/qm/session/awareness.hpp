// The awareness states of the service's peers, as a session keeps them.
#pragma once

#include "qm/json/value.hpp"
#include "qm/protocol/sync.hpp"

#include <cstdint>
#include <map>

namespace qm::session {

using protocol::ByteView;

// The service peers' awareness: client id -> last accepted clock and state
// (a JSON value, never null). Ordered by client id.
struct AwarenessState {
  std::uint64_t clock = 0;
  json::Value state;
};
using AwarenessMap = std::map<std::uint64_t, AwarenessState>;

// Merges one awareness update into `map` by the service-peer rules: entries
// are read until the first unreadable one; an entry older than the stored
// clock is skipped (an equal clock replaces); a state that is JSON null or
// does not parse (nesting of 128 levels or more included) removes the
// client.
void merge_awareness(AwarenessMap& map, ByteView payload);

}  // namespace qm::session
