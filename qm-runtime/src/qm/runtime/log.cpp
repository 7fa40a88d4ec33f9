// The standard-error log sink: one write call per entry, so entries from
// several threads never interleave within a line.
#include "qm/runtime/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

namespace qm::runtime {

LogSink stderr_log_sink() {
  return [](std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere else to report it
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  };
}

namespace {

struct LogBacklog {
  explicit LogBacklog(LogSink s) : inner(std::move(s)) {}
  const LogSink inner;
  std::mutex mu;
  std::size_t waiting = 0;
  std::size_t dropped = 0;
};

}  // namespace

LogSink offloaded_log_sink(std::optional<Executor> serial, LogSink inner, std::size_t backlog) {
  if (!serial) return inner;
  auto state = std::make_shared<LogBacklog>(std::move(inner));
  return [state, serial = std::move(*serial), backlog](std::string_view line) {
    {
      std::lock_guard lk(state->mu);
      if (state->waiting >= backlog) {
        ++state->dropped;
        return;
      }
      ++state->waiting;
    }
    boost::asio::post(serial, [state, entry = std::string(line)] {
      state->inner(entry);
      std::size_t dropped = 0;
      {
        std::lock_guard lk(state->mu);
        --state->waiting;
        dropped = std::exchange(state->dropped, 0);
      }
      if (dropped > 0) {
        state->inner("log: " + std::to_string(dropped) + " entries were dropped while the log was not taking them");
      }
    });
  };
}

}  // namespace qm::runtime
