// Socket activation: descriptors handed over by whatever started the daemon.
//
// A service manager announces inherited sockets with LISTEN_PID (the process
// they are meant for) and LISTEN_FDS (how many, starting at descriptor 3).
// Both are read from the live process environment and left in place; the
// descriptors' flags are not touched here either.
//
// The other activation path, asking the platform's launch agent for its
// "Listeners" sockets, has no counterpart on Linux: `launch_activate_socket`
// keeps that call site and always answers that there is nothing to hand over.
#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "qm/platform/os_error.hpp"

namespace qm::platform {

// The descriptor count announced for process `self`, or nothing. Either
// text may be null (variable unset). LISTEN_PID must be a decimal unsigned
// 32-bit number (one leading "+" allowed), LISTEN_FDS a decimal signed 32-bit
// number (one leading "+" or "-"), at least 1, and LISTEN_PID must be `self`.
std::optional<int> parse_listen_environment(const char* listen_pid, const char* listen_fds, pid_t self);

// The same over the live environment and this process's id.
std::optional<int> listen_fds_for_this_process();

// No launch agent exists here: always an error (ESRCH, "not started by one").
OsResult<std::vector<int>> launch_activate_socket(std::string_view name);

}  // namespace qm::platform
