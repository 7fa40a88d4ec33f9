// Feeds arbitrary bytes to the env-file reader, and to the readers of option
// values (pinned keys, decimal seconds, whole numbers). None may throw or
// crash; the env-file entries must hold no line feed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qm/daemon/config.hpp"
#include "qm/daemon/env_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto entries = qm::daemon::parse_env_bytes(bytes);
  if (entries.has_value()) {
    for (const auto& [key, value] : *entries) {
      if (key.find('\n') != std::string_view::npos || value.find('\n') != std::string_view::npos) std::abort();
    }
  }
  (void)qm::daemon::parse_pinned_keys(bytes);
  if (auto seconds = qm::daemon::parse_float_text(bytes)) {
    if (auto duration = qm::daemon::duration_from_seconds(*seconds)) {
      if (duration->nanos >= 1'000'000'000u) std::abort();
      (void)qm::runtime::to_nanos_saturating(*duration);
    }
  }
  (void)qm::daemon::parse_whole_number(bytes);
  (void)qm::daemon::reduce_to_origin(bytes);
  return 0;
}
