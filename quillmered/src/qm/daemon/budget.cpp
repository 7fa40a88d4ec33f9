// The memory-budget pass; see budget.hpp.
#include "qm/daemon/budget.hpp"

#include "qm/json/fill.hpp"
#include "qm/platform/process.hpp"
#include "qm/session/manager.hpp"

namespace qm::daemon {

ResidentSize process_resident_size() {
  return [] { return platform::resident_size_bytes(); };
}

std::size_t enforce_memory_budget(session::SessionManager& sessions, std::uint64_t budget,
                                  const ResidentSize& resident_size) {
  std::vector<std::shared_ptr<session::WarmSession>> candidates;
  for (auto& s : sessions.snapshot_sessions()) {
    if (!s->is_in_use()) candidates.push_back(std::move(s));
  }
  session::sort_by_last_use(candidates);
  std::size_t released = 0;
  for (const auto& s : candidates) {
    auto resident = resident_size();
    if (!resident || *resident <= budget) break;
    sessions.release_warm_surface(s, "over the memory budget");
    ++released;
  }
  if (released > 0) {
    sessions.log(qm::fill("quillmered: released {} surface(s) to stay under {} MiB", released, budget / 1048576));
  }
  return released;
}

}  // namespace qm::daemon
