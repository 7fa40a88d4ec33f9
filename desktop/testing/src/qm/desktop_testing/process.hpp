// Running a desktop program under test: a private temporary directory, and a
// child process whose stderr is read line by line with a deadline on every
// wait, so a test waits for what the program says instead of for a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qm::desktop_testing {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadline_in(std::chrono::milliseconds d) { return Clock::now() + d; }

// A fresh directory (mode 0700) under TMPDIR, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces `path` by a file holding `text`, in one rename, so a reader never
// sees half a write.
void write_file_atomically(const std::string& path, const std::string& text);

// A program run to its end: what it wrote on each stream and how it ended.
struct RunResult {
  bool exited = false;  // ended by itself before the deadline
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the environment changed by `env` (as for Child) until it exits and
// both its output streams reach their end; a program still running (or
// whose streams are still held open) at the deadline is killed.
RunResult run_to_exit(const std::vector<std::string>& argv, const std::vector<std::string>& env, Deadline deadline);

class Child {
 public:
  // Starts argv[0] (a path) with the environment changed by `env`: "NAME=value"
  // sets a variable (replacing an inherited one), "NAME" removes it.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line the child writes to stderr; none at the deadline or when
  // the child closed stderr.
  std::optional<std::string> next_line(Deadline deadline);
  // Reads lines until one equals `want`. Every line read is kept in `lines`.
  bool wait_for_line(const std::string& want, Deadline deadline);
  const std::vector<std::string>& lines() const { return lines_; }
  // All lines read so far, one per line, for failure messages.
  std::string transcript() const;

  // Ends the child (SIGTERM, then SIGKILL after a bounded wait) and reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

}  // namespace qm::desktop_testing
