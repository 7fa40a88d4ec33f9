// The daemon's log sink: a shared callable that writes one entry (which may
// span several lines) to standard error. The session manager and its
// upstream tasks, and the decision client, write their lines through it;
// tests capture them instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace qm::runtime {

// Thread safety: called from any worker thread and from the main thread; the
// callable itself must be safe for that (writing one line with one write
// call is).
using LogSink = std::function<void(std::string_view line)>;

// A sink that writes each entry and a line feed to standard error in one
// write call.
LogSink stderr_log_sink();

// Most entries a log thread holds for its writer.
inline constexpr std::size_t LOG_BACKLOG = 4096;

// Hands each entry to `inner` on a thread of its own, in order, so that a
// log that writes slowly or not at all (a full pipe nobody reads) holds up
// no worker, no offloaded work and no stop. Past `backlog` entries waiting,
// entries are dropped; the next one written is followed by "log: {n} entries
// were dropped while the log was not taking them".
//
// The thread is never joined: one stuck in `inner` for good must not hold
// up the end of the process. `flush` waits, for a bounded time, for what was
// handed over; the destructor lets the thread finish what is queued on its
// own and end.
//
// Thread safety: `sink()` and the sinks it returns may be called from any
// thread, also after the LogThread is gone (entries are then dropped).
class LogThread {
 public:
  explicit LogThread(LogSink inner, std::size_t backlog = LOG_BACKLOG);
  ~LogThread();
  LogThread(const LogThread&) = delete;
  LogThread& operator=(const LogThread&) = delete;

  LogSink sink() const;

  // Waits until every entry handed over so far has been written, the report
  // of dropped entries included, or until `limit` has passed. True when
  // everything was written.
  bool flush(std::chrono::nanoseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::runtime
