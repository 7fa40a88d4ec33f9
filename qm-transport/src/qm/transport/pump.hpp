// The pump of an accepted link: one task on the link's own strand that owns
// the socket, with one reader task beside it that reads one message at a
// time and hands it over, so that a full incoming queue stops the reading
// of the socket.
#pragma once

#include "qm/transport/handshake.hpp"

namespace qm::transport::detail {

// Starts the pump of an accepted attempt on `strand` and answers its link.
UpstreamLink start_pump(Attempt& a, Executor const& strand, Client which, Transport const& t);

}  // namespace qm::transport::detail
