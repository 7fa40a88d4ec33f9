// The daemon's log sink: a shared callable that writes one entry (which may
// span several lines) to standard error. The session manager and its
// upstream tasks, and the decision client, write their lines through it;
// tests capture them instead.
#pragma once

#include <functional>
#include <string_view>

namespace qm::runtime {

// Thread safety: called from any worker thread and from the main thread; the
// callable itself must be safe for that (writing one line with one write
// call is).
using LogSink = std::function<void(std::string_view line)>;

// A sink that writes each entry and a line feed to standard error in one
// write call.
LogSink stderr_log_sink();

}  // namespace qm::runtime
