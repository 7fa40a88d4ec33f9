// The memory-budget pass and the idle release; see budget.hpp.
#include "qm/daemon/budget.hpp"

#include "qm/ipc/conn/reply_buffers.hpp"
#include "qm/json/fill.hpp"
#include "qm/platform/process.hpp"
#include "qm/session/manager.hpp"

#include <algorithm>

namespace qm::daemon {

ResidentSize process_resident_size() {
  return [] { return platform::resident_size_bytes(); };
}

ReleaseFreeMemory process_release_free_memory() {
  return [] {
    ipc::release_spare_reply_buffers();
    platform::release_free_memory();
  };
}

std::size_t enforce_memory_budget(session::SessionManager& sessions, std::uint64_t budget,
                                  const ProcessMemory& memory) {
  std::vector<std::shared_ptr<session::WarmSession>> candidates;
  std::size_t registered = 0;
  for (auto& s : sessions.snapshot_sessions()) {
    ++registered;
    if (!s->is_in_use()) candidates.push_back(std::move(s));
  }
  if (candidates.empty()) return 0;
  session::sort_by_last_use(candidates);

  auto over = [budget](const platform::OsResult<std::uint64_t>& reading) { return reading && *reading > budget; };
  auto resident = memory.resident_size();
  if (!over(resident)) return 0;
  memory.release_free();
  resident = memory.resident_size();
  if (!over(resident)) return 0;

  // Each surface's share of what the surfaces hold, and the size expected
  // once what the releases free has come back.
  const std::uint64_t held = *resident - std::min(memory.baseline, *resident);
  const std::uint64_t share = held / registered;
  std::uint64_t expected = *resident;

  std::size_t released = 0;
  for (auto& s : candidates) {
    if (!over(resident) || expected <= budget) break;
    sessions.release_unused_surface(s, "over the memory budget");
    s.reset();  // this pass holds it no longer: its memory may go
    ++released;
    expected -= std::min(share, expected);
    // Read without handing memory back first: that costs a walk of the
    // whole heap, and what a release frees mostly comes later anyway. Large
    // blocks freed at once show in the reading.
    resident = memory.resident_size();
    if (resident) expected = std::min(expected, *resident);
  }
  if (released > 0) {
    sessions.log(qm::fill("quillmered: released {} surface(s) to stay under {} MiB", released, budget / 1048576));
  }
  return released;
}

bool IdleRelease::due(runtime::TimePoint last_activity, std::size_t sessions_before, std::size_t sessions_after,
                      std::uint64_t large_replies) {
  const bool changed = !seen_activity_ || *seen_activity_ != last_activity || seen_sessions_ != sessions_before ||
                       sessions_before != sessions_after || seen_large_replies_ != large_replies;
  seen_activity_ = last_activity;
  seen_sessions_ = sessions_after;
  seen_large_replies_ = large_replies;
  if (changed) {
    owed_ = true;
    return false;
  }
  const bool due = owed_;
  owed_ = false;
  return due;
}

}  // namespace qm::daemon
