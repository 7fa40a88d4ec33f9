// The structs of one client, in clock order: the index the document keeps
// beside the items' linked lists, for finding the struct that holds a
// clock and for walking a client's structs in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ycrdt/item.hpp"

namespace ycrdt::internal {

// A struct list of one client, ordered by clock, addressed by flat index.
// Stored as a list of chunks of at most kMaxChunk pointers, so that a split
// or merge in the middle of a long list moves one chunk's tail, not the
// whole list's. Chunk start indexes are kept for index lookups; the chunk
// last looked up is remembered, since the algorithms walk neighbours.
// Beside each chunk's pointers lie its structs' first clocks (a struct's
// first clock never changes while it is in the list), so that a clock
// search reads one small array instead of an item per step, each a likely
// cache miss in a large document. They are kept as 32-bit offsets from a
// base clock of the chunk; a chunk whose clocks do not all fit (huge
// structs) is searched through its items instead.
// A struct list has no gaps (each struct starts where the one before it
// ends), so a clock search only compares the structs' first clocks.
class StructList {
public:
  static constexpr std::size_t kMaxChunk = 256;

  StructList() = default;
  StructList(const StructList& o)
      : chunks_(o.chunks_),
        clocks_(o.clocks_),
        bases_(o.bases_),
        wide_(o.wide_),
        starts_(o.starts_),
        firsts_(o.firsts_),
        size_(o.size_),
        last_(o.last_.load()),
        grown_in(o.grown_in),
        state_before(o.state_before) {}
  StructList(StructList&& o) noexcept
      : chunks_(std::move(o.chunks_)),
        clocks_(std::move(o.clocks_)),
        bases_(std::move(o.bases_)),
        wide_(std::move(o.wide_)),
        starts_(std::move(o.starts_)),
        firsts_(std::move(o.firsts_)),
        size_(o.size_),
        last_(o.last_.load()),
        grown_in(o.grown_in),
        state_before(o.state_before) {}
  StructList& operator=(StructList o) noexcept {
    chunks_ = std::move(o.chunks_);
    clocks_ = std::move(o.clocks_);
    bases_ = std::move(o.bases_);
    wide_ = std::move(o.wide_);
    starts_ = std::move(o.starts_);
    firsts_ = std::move(o.firsts_);
    size_ = o.size_;
    last_.store(o.last_.load(), std::memory_order_relaxed);
    grown_in = o.grown_in;
    state_before = o.state_before;
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Item* operator[](std::size_t i) const {
    std::size_t k = chunk_of(i);
    return chunks_[k][i - starts_[k]];
  }
  // For clearing a slot that is erased next (the clock entry stays).
  Item*& at(std::size_t i) {
    std::size_t k = chunk_of(i);
    return chunks_[k][i - starts_[k]];
  }
  Item* front() const { return chunks_.front().front(); }
  Item* back() const { return chunks_.back().back(); }
  void push_back(Item* it);
  void insert(std::size_t i, Item* it);
  void erase(std::size_t i, std::size_t n);
  // Index of the struct containing `clock` (which must be below the state).
  std::size_t find(Clock clock) const;
  Clock state() const { return empty() ? 0 : back()->id.clock + back()->length; }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& c : chunks_)
      for (Item* it : c) f(it);
  }

private:
  std::size_t chunk_of(std::size_t i) const {
    std::size_t k = last_.load(std::memory_order_relaxed);
    if (k < chunks_.size() && i >= starts_[k] && i < starts_[k] + chunks_[k].size()) return k;
    k = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin()) - 1;
    last_.store(k, std::memory_order_relaxed);
    return k;
  }
  void restart_from(std::size_t k);
  // Chunk k's entry for a struct at `clock` (marks the chunk wide when the
  // offset does not fit).
  std::int32_t offset_in(std::size_t k, Clock clock);
  void drop_chunk(std::size_t k);  // with its clocks (starts_, firsts_ are the caller's)
  // After chunks [k, end) changed in place (no chunk added or removed) and
  // the list grew by `shift`: recomputes those chunks' entries and moves
  // the later starts without reading their items.
  void reindex(std::size_t k, std::size_t end, std::ptrdiff_t shift);

  std::vector<std::vector<Item*>> chunks_;
  // chunks_[k][j]->id.clock - bases_[k], unless wide_[k] (then unused)
  std::vector<std::vector<std::int32_t>> clocks_;
  std::vector<Clock> bases_;
  std::vector<std::uint8_t> wide_;
  std::vector<std::size_t> starts_;  // flat index of each chunk's first struct
  std::vector<Clock> firsts_;        // clock of each chunk's first struct
  std::size_t size_ = 0;
  // A hint only, written by concurrent readers too (hence atomic, relaxed:
  // any value is a valid hint).
  mutable std::atomic<std::size_t> last_{0};

public:
  // The write transaction that last grew this list (its serial number) and
  // the list's state before it did: a transaction learns its starting state
  // from the clients it grows, without a copy of every client's state (see
  // TxnState).
  std::uint64_t grown_in = 0;
  Clock state_before = 0;
};

}  // namespace ycrdt::internal
