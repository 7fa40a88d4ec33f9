// The env-file reader; see env_file.hpp.
#include "qm/daemon/env_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qm/json/fill.hpp"
#include "qm/platform/fd.hpp"
#include "qm/platform/os_error.hpp"
#include "qm/platform/secret.hpp"
#include "qm/unicode/utf8.hpp"
#include "qm/unicode/whitespace.hpp"

namespace qm::daemon {

namespace {

using unicode::Space;

std::string_view trim(std::string_view s) { return unicode::trim(s, Space::unicode); }

std::string_view unquote(std::string_view value) {
  if (value.size() >= 2) {
    char first = value.front();
    if ((first == '\'' || first == '"') && value.back() == first) return value.substr(1, value.size() - 2);
  }
  return value;
}

void parse_line(std::string_view line, EnvEntries& entries) {
  line = trim(line);
  constexpr std::string_view prefix = "export ";
  if (line.substr(0, prefix.size()) == prefix) line.remove_prefix(prefix.size());
  if (line.empty() || line.front() == '#') return;
  std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  std::string_view key = trim(line.substr(0, equals));
  std::string_view value = unquote(trim(line.substr(equals + 1)));
  entries[std::string(key)] = std::string(value);
}

}  // namespace

EnvEntries parse_env_text(std::string_view text) {
  EnvEntries entries;
  while (!text.empty()) {
    std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // A carriage return right before the line feed belongs to the line end.
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    parse_line(line, entries);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return entries;
}

ConfigResult<EnvEntries> parse_env_bytes(std::string_view bytes) {
  if (!unicode::is_valid_utf8(bytes)) {
    return ConfigResult<EnvEntries>(boost::system::in_place_error, "stream did not contain valid UTF-8");
  }
  return parse_env_text(bytes);
}

ConfigResult<EnvEntries> read_env_file(std::string_view path) {
  auto fail = [](std::string text) {
    return ConfigResult<EnvEntries>(boost::system::in_place_error, std::move(text));
  };
  if (path.find('\0') != std::string_view::npos) return fail("file name contained an unexpected NUL byte");
  // Opened without waiting: a FIFO would hold the start until someone
  // writes to it, a device may never end. Only a regular file is read.
  platform::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(platform::OsError::last().text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(platform::OsError::last().text());
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");

  // The file may hold the token: its bytes are zeroed once parsed.
  std::string contents;
  struct Scrub {
    std::string& text;
    ~Scrub() { platform::secure_zero(text); }
  } scrub{contents};
  char buffer[8192];
  while (true) {
    // One byte past the limit tells a file that is too large.
    const std::size_t want = std::min(sizeof buffer, ENV_FILE_LIMIT + 1 - contents.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      platform::OsError error = platform::OsError::last();
      platform::secure_zero(buffer, sizeof buffer);
      return fail(error.text());
    }
    if (n == 0) break;
    if (contents.size() + static_cast<std::size_t>(n) > contents.capacity()) {
      // Grow by hand so that no unzeroed copy of the old buffer is left behind.
      std::string bigger;
      bigger.reserve(std::max<std::size_t>(contents.capacity() * 2, contents.size() + static_cast<std::size_t>(n)));
      bigger.append(contents);
      platform::secure_zero(contents);
      contents.swap(bigger);
    }
    contents.append(buffer, static_cast<std::size_t>(n));
    if (contents.size() > ENV_FILE_LIMIT) {
      platform::secure_zero(buffer, sizeof buffer);
      return fail(qm::fill("file is larger than {} bytes", ENV_FILE_LIMIT));
    }
  }
  platform::secure_zero(buffer, sizeof buffer);
  return parse_env_bytes(contents);
}

}  // namespace qm::daemon
