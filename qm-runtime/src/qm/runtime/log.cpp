// The standard-error log sink (one write call per entry, so entries from
// several threads never interleave within a line), and the log thread that
// writes entries to it off every other thread.
#include "qm/runtime/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

struct LogThread::State {
  explicit State(LogSink s, std::size_t b) : inner(std::move(s)), backlog(b) {}
  const LogSink inner;
  const std::size_t backlog;

  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> queue;
  std::size_t dropped = 0;
  bool writing = false;  // an entry or a report is being written
  bool closing = false;

  void push(std::string_view line) {
    {
      std::lock_guard lk(mu);
      if (closing) return;
      if (queue.size() >= backlog) {
        ++dropped;
        return;
      }
      queue.emplace_back(line);
    }
    changed.notify_all();
  }

  bool idle() const { return queue.empty() && !writing && dropped == 0; }

  // The writer: each entry, then the report of what was dropped meanwhile.
  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      changed.wait(lk, [&] { return !queue.empty() || closing; });
      if (queue.empty()) return;
      std::string entry = std::move(queue.front());
      queue.pop_front();
      writing = true;
      lk.unlock();
      inner(entry);
      lk.lock();
      if (std::size_t n = std::exchange(dropped, 0); n > 0) {
        lk.unlock();
        inner("log: " + std::to_string(n) + " entries were dropped while the log was not taking them");
        lk.lock();
      }
      writing = false;
      changed.notify_all();
    }
  }
};

LogThread::LogThread(LogSink inner, std::size_t backlog)
    : state_(std::make_shared<State>(std::move(inner), backlog)) {
  std::thread([state = state_] { state->run(); }).detach();
}

LogThread::~LogThread() {
  {
    std::lock_guard lk(state_->mu);
    state_->closing = true;
  }
  state_->changed.notify_all();
}

LogSink LogThread::sink() const {
  return [state = state_](std::string_view line) { state->push(line); };
}

bool LogThread::flush(std::chrono::nanoseconds limit) {
  std::unique_lock lk(state_->mu);
  return state_->changed.wait_for(lk, limit, [&] { return state_->idle(); });
}

}  // namespace qm::runtime
