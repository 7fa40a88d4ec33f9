// Creating and reading the command file without trusting what else may sit
// at its path.
#include "qm/glimmark/command_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::glimmark {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

CreateOutcome create_command_file(const std::string& path) {
  // O_EXCL fails on any existing name, a symlink included, so nothing another
  // user planted is followed or truncated.
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) return errno == EEXIST ? CreateOutcome::exists : CreateOutcome::failed;
  // The mode given to open is narrowed by the umask, never widened; fchmod
  // makes it exactly 0600 whatever the umask.
  ::fchmod(f.fd, 0600);
  if (!write_all(f.fd, "{}", 2)) return CreateOutcome::failed;
  return CreateOutcome::created;
}

std::optional<std::string> read_command_file(const std::string& path) {
  // O_NONBLOCK: a FIFO or device planted at the path must not stall the
  // program on open; it is refused just below.
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace qm::glimmark
