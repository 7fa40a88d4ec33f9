// The seeded random workload on a map, an array and nested texts, drawn
// exactly as bench/js/random-edits.mjs draws it (mulberry32, seed 42), one
// transaction per edit with its v1 update encoded.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

struct RandomEditsResult {
  double ms = 0;
  std::uint64_t update_bytes = 0;
  std::vector<std::uint8_t> state;
};

RandomEditsResult random_edits(int n);

}  // namespace bench
