// Feeds any bytes to the pointer overlay's command reading, as if another
// program had written them to its command file. An accepted command must
// carry finite numbers and a newer stamp, and its log line must be built.
#include "qm/glimmark/command.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (double last : {0.0, -1e300, 5.0}) {
    auto cmd = qm::glimmark::accept_command(text, last);
    if (!cmd) continue;
    if (!(cmd->ts > last)) std::abort();
    for (double v : {cmd->ts, cmd->nx, cmd->ny, cmd->sw, cmd->sh})
      if (!std::isfinite(v)) std::abort();
    if (qm::glimmark::accepted_line(*cmd).empty()) std::abort();
  }
  if (auto ts = qm::glimmark::startup_ts(text); ts && !std::isfinite(*ts)) std::abort();
  return 0;
}
