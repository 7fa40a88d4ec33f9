// The daemon's log sink: a shared callable that writes one entry (which may
// span several lines) to standard error. The session manager and its
// upstream tasks, and the decision client, write their lines through it;
// tests capture them instead.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "qm/runtime/wait.hpp"

namespace qm::runtime {

// Thread safety: called from any worker thread and from the main thread; the
// callable itself must be safe for that (writing one line with one write
// call is).
using LogSink = std::function<void(std::string_view line)>;

// A sink that writes each entry and a line feed to standard error in one
// write call.
LogSink stderr_log_sink();

// Most entries an offloaded sink holds for its writer.
inline constexpr std::size_t LOG_BACKLOG = 4096;

// A sink that hands each entry to `inner` on `serial` (a strand of the
// offload pool: offload_strand), in order, so that a log that writes slowly
// or not at all (a full pipe) holds no worker. Past `backlog` entries
// waiting, entries are dropped; the next one written is followed by
// "log: {n} entries were dropped while the log was not taking them". Without
// `serial`, entries go to `inner` at once.
LogSink offloaded_log_sink(std::optional<Executor> serial, LogSink inner, std::size_t backlog = LOG_BACKLOG);

}  // namespace qm::runtime
