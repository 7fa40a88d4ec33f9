// Creating and reading the command file without trusting what else may sit
// at its path.
#include "qm/glimmark/command_file.hpp"

#include "qm/json/fill.hpp"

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

CommandFileRead read_command_file(const std::string& path) {
  CommandFileRead r;
  // O_NONBLOCK: a FIFO or device planted at the path must not stall the
  // program on open; it is refused just below.
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return r;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return r;
  const FileStamp stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  if (static_cast<std::uint64_t>(st.st_size) > max_command_file_size) {
    r.too_large = stamp;
    return r;
  }
  // One byte more than the limit: a file that grew since fstat is caught
  // without reading the rest of it.
  std::string text(max_command_file_size + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return r;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_command_file_size) {
    r.too_large = stamp;
    return r;
  }
  text.resize(got);
  r.text = std::move(text);
  return r;
}

std::optional<std::string> OversizeNotice::line_for(const std::string& path, const CommandFileRead& r) {
  if (!r.too_large) {
    reported_.reset();
    return std::nullopt;
  }
  if (reported_ == r.too_large) return std::nullopt;
  reported_ = r.too_large;
  return fill("glimmark ignores {}: larger than {} bytes", path, max_command_file_size);
}

}  // namespace qm::glimmark
