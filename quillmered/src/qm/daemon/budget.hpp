// The memory budget: when the process's resident memory is above the
// configured budget, warm sessions that nobody uses are released, oldest use
// first, until a reading is at or below the budget or none is left. Sessions
// in use (held by a handle or relayed to a client) are never released here.
//
// The budget acts on memory the daemon can give back. Memory freed earlier
// (a large surface released, a large read answered) stays resident in the
// allocator until it is handed back, and releasing warm surfaces cannot
// lower it: so before any release the pass hands freed memory back and
// reads again; after each release it only reads again (handing back walks
// the whole heap, far too slow to repeat for every one of many releases).
// A released
// session's memory is freed when its upstream task has wound down, on a
// worker thread, mostly after the pass's next reading: so the pass also
// counts each release as giving back an equal share of the memory the
// surfaces hold (the resident size above the daemon's size with no
// surface, shared by all registered surfaces), and stops once those shares
// cover what is over the budget. One pass thus releases as many as it
// takes, without releasing every other unused session for memory already
// on its way back; the next tick judges again with that memory gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "qm/platform/os_error.hpp"
#include "qm/runtime/duration.hpp"

namespace qm::session {
class SessionManager;
}

namespace qm::daemon {

// Reads the process's resident memory in bytes; may fail.
using ResidentSize = std::function<platform::OsResult<std::uint64_t>()>;
// Hands the memory the allocator holds free back to the system.
using ReleaseFreeMemory = std::function<void()>;

// The platform's reading (/proc/self/statm).
ResidentSize process_resident_size();
// The platform's release (malloc_trim), after the spare reply buffers
// (qm/ipc/conn/reply_buffers.hpp) are let go.
ReleaseFreeMemory process_release_free_memory();

// What the budget pass reads and calls; both must be set.
struct ProcessMemory {
  ResidentSize resident_size;
  ReleaseFreeMemory release_free;
  // The resident size with no warm surface (read at start-up), 0 when
  // unknown: what the surfaces' shares are counted above.
  std::uint64_t baseline = 0;
};

// One budget pass over the manager's sessions. With no session out of use
// it reads nothing. Otherwise: a reading at or below the budget ends the
// pass; above it, freed memory is handed back and the size read again; then
// while a reading is above the budget and the shares of the sessions
// released so far do not cover the excess of the last reading before the
// releases, the next candidate is released ("over the memory budget") and
// the size read again. A reading that falls counts
// as it is: what is still expected to come back is counted below it. A
// failed reading ends the pass quietly. When any was released, logs
// "quillmered: released {} surface(s) to stay under {} MiB". Answers the
// number released.
std::size_t enforce_memory_budget(session::SessionManager& sessions, std::uint64_t budget,
                                  const ProcessMemory& memory);

// When the tick hands freed memory back on its own, outside the budget
// pass: once after each change (a connection ended, sessions registered or
// released since the tick before or during this one, a large reply
// written), at the first tick that finds nothing changed. What a released surface or a client that
// left freed then goes back to the system while the daemon idles; memory a
// released session frees on a worker thread is gone by then; and a busy
// daemon is not trimmed at every tick. Pure: stepped with what each tick
// sees.
class IdleRelease {
 public:
  // One tick's view: the last IPC activity (read after the budget pass),
  // the number of registered sessions before the sweep and after the
  // budget pass, and the count of large replies written so far (a large
  // read leaves its working memory free, while its client may stay).
  // Answers whether to hand freed memory back now.
  bool due(runtime::TimePoint last_activity, std::size_t sessions_before, std::size_t sessions_after,
           std::uint64_t large_replies = 0);

 private:
  std::optional<runtime::TimePoint> seen_activity_;
  std::size_t seen_sessions_ = 0;
  std::uint64_t seen_large_replies_ = 0;
  bool owed_ = false;
};

}  // namespace qm::daemon
