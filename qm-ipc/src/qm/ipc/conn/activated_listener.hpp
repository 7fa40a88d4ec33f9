// Taking over a listening socket handed to the daemon at start (socket
// activation), instead of binding one.
//
// Descriptors are announced through LISTEN_PID and LISTEN_FDS: descriptor 3
// is the listener, 4 and up are clients already connected. An announcement is
// only a claim, so each descriptor is adopted only when it really is a Unix
// stream socket, and never when it is the workspace lock's descriptor: an
// announcement of more descriptors than were passed must not make the daemon
// adopt, or close, a file it opened itself (the lock would be lost while the
// daemon keeps running). Descriptors that fail the check are left untouched.
#pragma once

#include <optional>
#include <vector>

#include "qm/platform/fd.hpp"

namespace qm::ipc {

struct ActivatedListener {
  platform::UniqueFd listener;
  // Already-connected clients, in increasing descriptor order.
  std::vector<platform::UniqueFd> inherited;
};

// Never fails: any failure gives nothing, after closing what it adopted.
// `lock_fd` is the workspace lock's descriptor (or -1).
std::optional<ActivatedListener> take_activated_listener(int lock_fd);

}  // namespace qm::ipc
