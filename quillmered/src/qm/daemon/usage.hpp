// The daemon's name and version, and the usage text it prints for -h/--help
// and below every configuration error.
#pragma once

#include <string>
#include <string_view>

#include "qm/ipc/conn/version.hpp"

namespace qm::daemon {

inline constexpr std::string_view DAEMON_VERSION = ipc::DAEMON_VERSION;

// Seven lines, no newline after the last; built from the option table.
const std::string& usage_text();

}  // namespace qm::daemon
