// A session's published status and the broadcast of its document changes:
// the separate types a WarmSession (warm.hpp) publishes.
#pragma once

#include "qm/protocol/error.hpp"
#include "qm/runtime/broadcast.hpp"
#include "qm/runtime/watch.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::session {

using protocol::ErrorBody;

// Capacity of a session's `changes` broadcast.
inline constexpr std::size_t CHANGES_CAPACITY = 1024;

// Where an applied document change came from: the service (the upstream
// task applied its update) or this daemon (an edit batch, a stage command,
// a local subscriber's write).
enum class ChangeOrigin { local, remote };
// "local" or "remote".
std::string_view change_origin_text(ChangeOrigin origin);

// A session's published state.
struct SessionStatus {
  enum class Kind {
    connecting,  // created, never synced yet (initial value only)
    live,        // an upstream sync step 2 has been applied
    down,        // a connect failed or the link was lost
    ended,       // final: refused for good, or released; `error` says which
  };
  Kind kind = Kind::connecting;
  ErrorBody error;  // meaningful only when `kind` is ended

  static SessionStatus connecting() { return {}; }
  static SessionStatus live() { return {Kind::live, {}}; }
  static SessionStatus down() { return {Kind::down, {}}; }
  static SessionStatus ended(ErrorBody body) { return {Kind::ended, std::move(body)}; }

  bool is_live() const { return kind == Kind::live; }
  bool is_ended() const { return kind == Kind::ended; }
  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

using StatusWatch = runtime::Watch<SessionStatus>;
// One item of the changes broadcast: the change's origin, and how many
// remote changes the session had announced up to and including this one.
// A receiver that lagged tells by the count on the next item it takes
// whether any of the changes it missed came from the service.
struct Change {
  ChangeOrigin origin = ChangeOrigin::local;
  std::uint64_t remotes = 0;
  friend bool operator==(const Change& change, ChangeOrigin origin) { return change.origin == origin; }
};
using ChangeBroadcast = runtime::Broadcast<Change>;

}  // namespace qm::session
