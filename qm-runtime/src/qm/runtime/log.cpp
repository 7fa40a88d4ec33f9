// The standard-error log sink: one write call per entry, so entries from
// several threads never interleave within a line.
#include "qm/runtime/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace qm::runtime
