// The daemon's own digest of a room, sent with every decide request: the
// kinds it holds warm ("live"), the main text surfaces and their pages
// ("surfaces") and the databases of the room's db surface ("dbs"), read from
// the live sessions' documents through the read views.
#pragma once

#include <memory>
#include <vector>

#include "qm/json/value.hpp"

namespace qm::session {
class WarmSession;
}

namespace qm::ipc {

// {"dbs": [...], "live": [...], "surfaces": [...]} of the room whose
// registered sessions are `in_room`; never fails: a session whose views
// cannot be read contributes less. Takes each session's document read lock
// in turn, never two at once.
json::Value room_digest(const std::vector<std::shared_ptr<session::WarmSession>>& in_room);

}  // namespace qm::ipc
