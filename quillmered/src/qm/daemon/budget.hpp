// The memory budget: when the process's resident memory is above the
// configured budget, warm sessions that nobody uses are released, oldest use
// first, until a reading is at or below the budget or none is left. Sessions
// in use (held by a handle or relayed to a client) are never released here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "qm/platform/os_error.hpp"

namespace qm::session {
class SessionManager;
}

namespace qm::daemon {

// Reads the process's resident memory in bytes; may fail.
using ResidentSize = std::function<platform::OsResult<std::uint64_t>()>;

// The platform's reading (/proc/self/statm).
ResidentSize process_resident_size();

// One budget pass over the manager's sessions. The resident size is read
// anew before each release (at most once per candidate); a failed reading
// ends the pass quietly. Releases with the reason "over the memory budget"
// and, when any was released, logs "quillmered: released {} surface(s) to
// stay under {} MiB". Answers the number released.
std::size_t enforce_memory_budget(session::SessionManager& sessions, std::uint64_t budget,
                                  const ResidentSize& resident_size);

}  // namespace qm::daemon
