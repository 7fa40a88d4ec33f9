// Replaying an editing trace into a ycrdt document, shared by trace-replay
// and the comparison benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "trace.hpp"
#include "ycrdt/doc.hpp"

namespace bench {

enum class Mode { PerEdit, Single };

struct ReplayResult {
  std::unique_ptr<ycrdt::Doc> doc;
  double ms = 0;                     // the replay alone
  std::uint64_t update_bytes = 0;    // sum of the per-edit updates' sizes
  std::vector<std::vector<std::uint8_t>> updates;  // kept when asked
};

// Replays `trace` into a fresh document. Per-edit: one transaction per trace
// transaction, each one's v1 update encoded; single: one transaction.
ReplayResult replay(const Trace& trace, ycrdt::ClientId client, const std::string& root, Mode mode,
                    bool keep_updates = false);

}  // namespace bench
