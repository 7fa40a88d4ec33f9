// Editing traces for the CRDT benchmarks: reading a gzip'd trace (format in
// shared/data/editing-traces/README.md) into per-transaction patches whose
// positions count UTF-16 code units, as the CRDT does (the trace counts code
// points), plus the small helpers the benchmark programs share.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bench {

struct Patch {
  std::uint32_t pos = 0;  // UTF-16 offset
  std::uint32_t del = 0;  // UTF-16 units to delete
  std::string ins;        // UTF-8 text to insert
};

struct Trace {
  std::string start_content;
  std::string end_content;
  std::vector<std::vector<Patch>> txns;
  std::size_t patch_count() const;
};

// Reads and converts a trace; false with `error` set when the file cannot be
// read or does not follow the format.
bool load_trace(const std::string& path, Trace& out, std::string& error);

// The trace this repository benchmarks by default, found from the source
// tree (shared/ sits beside the checkout).
std::string default_trace_path();

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Resident set size of this process, in bytes (from /proc/self/statm).
std::uint64_t resident_bytes();

// Monotonic milliseconds.
double now_ms();

}  // namespace bench
