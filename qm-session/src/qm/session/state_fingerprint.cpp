// The state vector's fingerprint kept up to date; see state_fingerprint.hpp.
#include "qm/session/state_fingerprint.hpp"

#include "ycrdt/doc.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

namespace qm::session {

namespace {

constexpr std::size_t K = StateFingerprint::BLOCK_ENTRIES;

std::size_t blocks_of(std::size_t entries) { return (entries + K - 1) / K; }

// Block `b` in the encoding's order is the b-th run of K entries from the
// end of the sorted entries (the encoding writes the largest client first).
std::span<const ycrdt::StateEntry> run_of(std::span<const ycrdt::StateEntry> entries, std::size_t b) {
  const std::size_t hi = entries.size() - b * K;
  const std::size_t lo = hi > K ? hi - K : 0;
  return entries.subspan(lo, hi - lo);
}

std::uint64_t clocks_of(std::span<const ycrdt::StateEntry> run) {
  std::uint64_t sum = 0;
  for (const ycrdt::StateEntry& e : run) sum += e.second;
  return sum;
}

}  // namespace

StateFingerprint::Changed StateFingerprint::first_changed(std::span<const ycrdt::StateEntry> entries,
                                                          std::uint64_t clock_sum, std::size_t limit,
                                                          std::vector<std::uint64_t>* sums) const {
  Changed c;
  if (!kept_ || entries.size() != entries_) return c;
  std::uint64_t after = 0;
  for (std::size_t b = blocks_.size(); b-- > 0;) {
    const std::span<const ycrdt::StateEntry> run = run_of(entries, b);
    const std::uint64_t sum = clocks_of(run);
    if (sums != nullptr) sums->push_back(sum);
    c.visited += run.size();
    after += sum;
    if (after > clock_sum) return c;
    // Every clock before this block is what it was: the sum before it can
    // only have stayed put by none of them growing.
    if (clock_sum - after == blocks_[b].clocks_before) {
      c.first = b;
      c.found = true;
      return c;
    }
    if (c.visited > limit) return c;
  }
  return c;
}

std::size_t StateFingerprint::work(std::span<const ycrdt::StateEntry> entries, std::uint64_t clock_sum,
                                   std::size_t limit) const {
  if (kept_ && entries.size() == entries_ && clock_sum == clock_sum_) return 0;
  const Changed c = first_changed(entries, clock_sum, limit, nullptr);
  if (!c.found) return std::min(entries.size(), limit + 1);  // worked out anew
  // Summed from the end back to the first changed block, then encoded
  // (where changed) and hashed from it to the end again.
  const std::size_t again = entries.size() - c.first * K;
  return std::min(c.visited + again, limit + 1);
}

std::size_t StateFingerprint::work_after_change(std::span<const ycrdt::StateEntry> entries, ycrdt::ClientId client) {
  const auto at = std::lower_bound(entries.begin(), entries.end(), client,
                                   [](const ycrdt::StateEntry& e, ycrdt::ClientId c) { return e.first < c; });
  if (at == entries.end() || at->first != client) return entries.size();
  const std::size_t position = static_cast<std::size_t>(entries.end() - at) - 1;  // in the encoding
  return 2 * (entries.size() - position / K * K);
}

std::string StateFingerprint::of(std::span<const ycrdt::StateEntry> entries, std::uint64_t clock_sum) {
  assert(clocks_of(entries) == clock_sum);
  if (kept_ && entries.size() == entries_ && clock_sum == clock_sum_) return fingerprint_;
  sums_.clear();
  const Changed c = first_changed(entries, clock_sum, std::numeric_limits<std::size_t>::max(), &sums_);
  if (!c.found) return rebuild(entries, clock_sum);
  // Left unkept until done: a failure halfway (no memory) starts over next time.
  kept_ = false;
  const std::size_t last = blocks_.size() - 1;
  std::uint64_t before = blocks_[c.first].clocks_before;
  work_ = blocks_[c.first].before;
  for (std::size_t b = c.first; b <= last; ++b) {
    Block& block = blocks_[b];
    if (b != c.first) {
      block.before = work_;
      block.clocks_before = before;
    }
    const std::uint64_t sum = sums_[last - b];
    if (sum != block.clocks) {
      block.bytes.clear();
      ycrdt::append_state_run(run_of(entries, b), block.bytes);
      block.clocks = sum;
    }
    work_.feed(block.bytes);
    before += sum;
  }
  fingerprint_ = work_.finish();
  clock_sum_ = clock_sum;
  kept_ = true;
  return fingerprint_;
}

std::string StateFingerprint::rebuild(std::span<const ycrdt::StateEntry> entries, std::uint64_t clock_sum) {
  kept_ = false;
  blocks_.resize(blocks_of(entries.size()));
  std::vector<std::uint8_t> count;
  ycrdt::append_state_count(entries.size(), count);
  work_ = protocol::FingerprintStream();
  work_.feed(count);
  std::uint64_t before = 0;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    Block& block = blocks_[b];
    const std::span<const ycrdt::StateEntry> run = run_of(entries, b);
    block.before = work_;
    block.clocks_before = before;
    block.bytes.clear();
    ycrdt::append_state_run(run, block.bytes);
    block.clocks = clocks_of(run);
    work_.feed(block.bytes);
    before += block.clocks;
  }
  fingerprint_ = work_.finish();
  // Found again from sums only when they are the entries' own: a caller's
  // sum that is not would have a later change found in the wrong place.
  if (before != clock_sum) return fingerprint_;
  entries_ = entries.size();
  clock_sum_ = clock_sum;
  kept_ = true;
  return fingerprint_;
}

}  // namespace qm::session
