// The daemon's name and version, and the usage text it prints for -h/--help
// and below every configuration error.
#pragma once

#include <string_view>

#include "qm/ipc/conn/version.hpp"

namespace qm::daemon {

inline constexpr std::string_view DAEMON_VERSION = ipc::DAEMON_VERSION;

// Seven lines, no newline after the last.
inline constexpr std::string_view USAGE_TEXT =
    "usage: quillmered --workspace DIR [--url URL] [--env-file FILE] [--idle-exit SECS]\n"
    "                     [--idle-seconds SECS] [--cap N] [--realtime-hosts API=RT,...] [--decide-url URL]\n"
    "                     [--warm-timeout SECS] [--handles N] [--inflight N] [--events-queue N] [--outage-queue N]\n"
    "                     [--memory-budget-mb MIB] [--pinned-keys KID=KEY,...]\n"
    "The token is read from the environment (or --env-file), never from argv:\n"
    "  ZENTRI_MATRIX_TOKEN, QUILLMERE_TOKEN, LOOMWELL_TOKEN, PAGEWICK_TOKEN, MATRIX_ACCESS_TOKEN, "
    "REMOTE_TASK_TOKEN, ZENTRI_REMOTE_TOKEN\n"
    "Exit: 0 stopped or idle, 2 configuration, 3 another daemon holds this workspace.";

}  // namespace qm::daemon
