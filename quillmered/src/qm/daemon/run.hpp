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

// Holds (blocks) SIGTERM, SIGINT and SIGHUP in the calling thread and in
// every thread it starts later. `main` calls it first of all: a stop signal
// sent before the run loop watches them (a client can connect, and a service
// manager stop, as soon as the socket listens) then waits for the loop
// instead of ending the daemon with its files left behind.
void hold_stop_signals();

// The start-up banner line (without its newline).
std::string start_banner(const DaemonConfig& config, bool activated);

}  // namespace qm::daemon
