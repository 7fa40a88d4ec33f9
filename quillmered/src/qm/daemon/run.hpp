// The daemon's main task: serves the workspace socket until a signal or the
// idle exit, then returns the exit code (0 after a normal stop, 2 when the
// start is given up). `main` calls it once the lock is held and a listener is
// in hand, and removes the socket and lock files after it returns.
#pragma once

#include <vector>

#include "qm/daemon/config.hpp"
#include "qm/platform/fd.hpp"

namespace qm::daemon {

int run_daemon(DaemonConfig config, platform::UniqueFd listener, std::vector<platform::UniqueFd> inherited,
               bool activated);

// The start-up banner line (without its newline).
std::string start_banner(const DaemonConfig& config, bool activated);

}  // namespace qm::daemon
