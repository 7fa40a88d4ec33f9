// The per-client struct lists (see struct_list.hpp): chunked storage and
// the clock search.
#include "ycrdt/struct_list.hpp"

namespace ycrdt::internal {

void StructList::restart_from(std::size_t k) {
  starts_.resize(chunks_.size());
  firsts_.resize(chunks_.size());
  std::size_t at = k == 0 ? 0 : starts_[k - 1] + chunks_[k - 1].size();
  for (std::size_t j = k; j < chunks_.size(); j++) {
    starts_[j] = at;
    firsts_[j] = chunks_[j].front()->id.clock;
    at += chunks_[j].size();
  }
  size_ = at;
}

void StructList::reindex(std::size_t k, std::size_t end, std::ptrdiff_t shift) {
  std::size_t at = k == 0 ? 0 : starts_[k - 1] + chunks_[k - 1].size();
  for (std::size_t j = k; j < end; j++) {
    starts_[j] = at;
    firsts_[j] = chunks_[j].front()->id.clock;
    at += chunks_[j].size();
  }
  for (std::size_t j = end; j < chunks_.size(); j++) starts_[j] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts_[j]) + shift);
  size_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size_) + shift);
}

void StructList::drop_chunk(std::size_t k) {
  const auto kk = static_cast<std::ptrdiff_t>(k);
  chunks_.erase(chunks_.begin() + kk);
  clocks_.erase(clocks_.begin() + kk);
  bases_.erase(bases_.begin() + kk);
  wide_.erase(wide_.begin() + kk);
}

std::int32_t StructList::offset_in(std::size_t k, Clock clock) {
  const std::int64_t d = static_cast<std::int64_t>(clock) - static_cast<std::int64_t>(bases_[k]);
  if (d < INT32_MIN || d > INT32_MAX) {
    wide_[k] = 1;
    return 0;
  }
  return static_cast<std::int32_t>(d);
}

void StructList::push_back(Item* it) {
  if (chunks_.empty() || chunks_.back().size() >= kMaxChunk) {
    // A client's first chunk grows as needed: most clients of a document
    // with many writes only a struct or two. A client that filled one chunk
    // writes a lot, and its next chunks take their whole room at once.
    const bool first = chunks_.empty();
    chunks_.emplace_back();
    clocks_.emplace_back();
    if (!first) {
      chunks_.back().reserve(kMaxChunk);
      clocks_.back().reserve(kMaxChunk);
    }
    bases_.push_back(it->id.clock);
    wide_.push_back(0);
    starts_.push_back(size_);
    firsts_.push_back(it->id.clock);
  }
  chunks_.back().push_back(it);
  clocks_.back().push_back(offset_in(chunks_.size() - 1, it->id.clock));
  size_++;
}

void StructList::insert(std::size_t i, Item* it) {
  if (i == size_) {
    push_back(it);
    return;
  }
  std::size_t k = chunk_of(i);
  auto& c = chunks_[k];
  auto& cc = clocks_[k];
  const auto at = static_cast<std::ptrdiff_t>(i - starts_[k]);
  c.insert(c.begin() + at, it);
  cc.insert(cc.begin() + at, offset_in(k, it->id.clock));
  if (c.size() > kMaxChunk) {
    // Split the full chunk in two halves.
    const auto half = static_cast<std::ptrdiff_t>(c.size() / 2);
    std::vector<Item*> tail(c.begin() + half, c.end());
    std::vector<std::int32_t> ctail(cc.begin() + half, cc.end());
    c.resize(c.size() / 2);
    cc.resize(c.size());
    const auto next = static_cast<std::ptrdiff_t>(k + 1);
    chunks_.insert(chunks_.begin() + next, std::move(tail));
    clocks_.insert(clocks_.begin() + next, std::move(ctail));
    bases_.insert(bases_.begin() + next, bases_[k]);
    wide_.insert(wide_.begin() + next, wide_[k]);
    restart_from(k);
    return;
  }
  reindex(k, k + 1, 1);
}

void StructList::erase(std::size_t i, std::size_t n) {
  if (n == 0) return;
  const std::size_t erased = n, chunk_count = chunks_.size();
  std::size_t k = chunk_of(i);
  std::size_t first = k;
  std::size_t off = i - starts_[k];
  while (n > 0) {
    auto& c = chunks_[k];
    auto& cc = clocks_[k];
    std::size_t m = std::min(n, c.size() - off);
    c.erase(c.begin() + static_cast<std::ptrdiff_t>(off), c.begin() + static_cast<std::ptrdiff_t>(off + m));
    cc.erase(cc.begin() + static_cast<std::ptrdiff_t>(off), cc.begin() + static_cast<std::ptrdiff_t>(off + m));
    n -= m;
    off = 0;
    k++;
  }
  // Drop emptied chunks and join a small chunk with its neighbour.
  std::size_t end = std::min(k, chunks_.size());
  for (std::size_t j = end; j-- > first;) {
    if (chunks_[j].empty()) {
      drop_chunk(j);
    } else if (j + 1 < chunks_.size() && chunks_[j].size() + chunks_[j + 1].size() <= kMaxChunk / 2) {
      chunks_[j].insert(chunks_[j].end(), chunks_[j + 1].begin(), chunks_[j + 1].end());
      if (wide_[j + 1]) wide_[j] = 1;
      for (std::int32_t d : clocks_[j + 1]) clocks_[j].push_back(offset_in(j, bases_[j + 1] + static_cast<Clock>(std::int64_t{d})));
      drop_chunk(j + 1);
    }
  }
  last_ = 0;
  if (chunks_.size() == chunk_count)
    reindex(first, end, -static_cast<std::ptrdiff_t>(erased));
  else
    restart_from(first < chunks_.size() ? first : chunks_.size());
}

// Index of the last of the `n` structs `v` (ascending by clock) that starts
// at or before `clock` (v[0] does): a binary search without branches on
// the data, which the processor could not predict here.
static inline std::size_t last_at_or_before(Item* const* v, std::size_t n, Clock clock) {
  Item* const* base = v;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half]->id.clock <= clock ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - v);
}

// The same over a chunk's clock offsets.
static inline std::size_t last_at_or_before(const std::int32_t* v, std::size_t n, std::int64_t rel) {
  const std::int32_t* base = v;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] <= rel ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - v);
}

// The same over the chunks' first clocks.
static inline std::size_t last_at_or_before(const Clock* v, std::size_t n, Clock clock) {
  const Clock* base = v;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] <= clock ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - v);
}

std::size_t StructList::find(Clock clock) const {
  const std::size_t n = chunks_.size();
  if (n == 0 || clock < firsts_[0]) return size_;
  // Lookups cluster: try the chunk of the last lookup and the last chunk
  // (appends) before a binary search over the chunks' first clocks.
  std::size_t k = last_.load(std::memory_order_relaxed);
  if (!(k < n && clock >= firsts_[k] && (k + 1 == n || clock < firsts_[k + 1]))) {
    k = clock >= firsts_[n - 1] ? n - 1 : last_at_or_before(firsts_.data(), n, clock);
  }
  const auto& c = chunks_[k];
  const Item* last = c.back();
  std::size_t idx;
  if (clock >= last->id.clock) {
    idx = c.size() - 1;
    // Only the list's last struct has no successor to bound it.
    if (k + 1 == n && clock - last->id.clock >= last->length) return size_;
  } else if (!wide_[k]) {
    const std::int64_t rel = static_cast<std::int64_t>(clock) - static_cast<std::int64_t>(bases_[k]);
    idx = last_at_or_before(clocks_[k].data(), c.size(), rel);
  } else {
    idx = last_at_or_before(c.data(), c.size(), clock);
  }
  last_.store(k, std::memory_order_relaxed);
  return starts_[k] + idx;
}


}  // namespace ycrdt::internal
