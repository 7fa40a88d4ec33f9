// The daemon's name and version as the IPC server writes it (the hello reply
// and the status result); defined with the wire vocabulary, where the
// decision client's requests read it too.
#pragma once

#include "qm/protocol/version.hpp"

namespace qm::ipc {

inline constexpr std::string_view DAEMON_VERSION = protocol::DAEMON_VERSION;

}  // namespace qm::ipc
