// The daemon's name and version: printed by --version, sent in the hello
// reply and the status result, and the user agent of every request the
// daemon makes (the service links and the decide requests).
#pragma once

#include <string_view>

namespace qm::protocol {

inline constexpr std::string_view DAEMON_VERSION = "quillmered/0.1.0";

}  // namespace qm::protocol
