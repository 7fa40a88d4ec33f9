// The pacing of failed accepts; see accept_failures.hpp.
#include "qm/ipc/conn/accept_failures.hpp"

#include "qm/json/fill.hpp"

namespace qm::ipc {

// Every failure postpones the next accept and is counted, logged or not.
std::optional<std::string> AcceptFailures::failed(std::string_view error, runtime::TimePoint now) {
  next_ = now + ACCEPT_PAUSE;
  ++unreported_;
  if (logged_ && now - *logged_ < ACCEPT_LOG_WINDOW) return std::nullopt;
  // With a line at 0 s and failures every 50 ms, the one at 10 s reports 200 times.
  std::string line = unreported_ == 1 ? qm::fill("ipc: accept failed: {}", error)
                                      : qm::fill("ipc: accept failed: {} ({} times)", error, unreported_);
  logged_ = now;
  unreported_ = 0;
  return line;
}

void AcceptFailures::succeeded() {
  // Without this, a new failure inside the window would stay silent.
  logged_.reset();
  unreported_ = 0;
}

}  // namespace qm::ipc
