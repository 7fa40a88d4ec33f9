// Helpers for the IPC tests (and the daemon's black-box tests, through
// qm-ipc-test-support): a temporary directory removed at the end,
// running a piece of code in a forked child (to change the user id, the
// environment or the descriptor table without touching the test process),
// and writing and reading raw bytes on a socket.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::ipc::testing {

// Writes all of `bytes` to a socket. MSG_NOSIGNAL: the server may close
// while the rest of a refused frame is still being written.
inline bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `n` bytes into `out` (false at the end of the stream).
inline bool read_exactly(int fd, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, out.data() + done, n - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Sends a client's WebSocket upgrade request on `fd`.
inline bool send_upgrade_request(int fd) {
  return write_all(fd,
                   "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

// Sends a client's WebSocket upgrade request on `fd` and answers the
// server's reply, read up to its blank line (or to the end of the stream).
inline std::string upgrade(int fd) {
  if (!send_upgrade_request(fd)) return "";
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) answer.push_back(c);
  return answer;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-ipc-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `body` in a child process and gives its result (0 to 255), or -1 when
// the child did not exit normally.
inline int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 100;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qm::ipc::testing
