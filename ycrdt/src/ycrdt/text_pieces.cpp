// The string pieces of a text in order, read fast from a long edit history
// (see for_each_string_piece in shared_type.hpp).
//
// A long-edited text is hundreds of thousands of items in no order in
// memory, each string in a heap block of its own. Walking from item to item
// waits for memory at every step, since the next item's address is only
// known once the current one has arrived; a copy of each string as it is met
// would wait a second time. So a long list is walked by many cursors at
// once: the document's per-client struct lists name items all over the text
// without a walk, every STRIDE-th of them that belongs to this list starts a
// segment, and LANES cursors step through different segments in turn, their
// waits for memory overlapping. A segment ends at the next segment's start;
// the segments are then chained in list order, and their
// pieces handed on in order, each piece's bytes fetched a batch ahead.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "ycrdt/shared_type.hpp"

namespace ycrdt::internal {
namespace {

using PieceBatch = std::function<void(std::span<const std::string_view>)>;

constexpr std::size_t BATCH = 64;
// Lists of fewer items are walked by one cursor.
constexpr std::size_t MANY_STRUCTS = 8192;
constexpr std::size_t STRIDE = 64;
constexpr std::size_t LANES = 16;

bool is_live_string(const Item* p) { return p->kind == kString && !p->deleted() && p->countable(); }

// Asks for what a step reads of an item: `right` and, from `payload` to
// `flags`, the string and its kind, which may lie on the next cache line.
// (Not the item's first line, with its ids: most often another line, and
// the walk is bound by how many lines can be on their way at once.)
void prefetch_item(const Item* p) {
  __builtin_prefetch(&p->right);
  __builtin_prefetch(&p->kind);
}

// Hands pieces to `f` a batch at a time, each piece's bytes requested from
// memory a batch before the call.
class PieceFeed {
 public:
  explicit PieceFeed(const PieceBatch& f) : f_(f) {}
  void push(std::string_view s) {
    __builtin_prefetch(s.data());
    pieces_[n_++] = s;
    if (n_ == pieces_.size()) {
      f_(std::span<const std::string_view>(pieces_.data(), BATCH));
      std::copy(pieces_.begin() + BATCH, pieces_.end(), pieces_.begin());
      n_ = BATCH;
    }
  }
  void finish() {
    if (n_ > 0) f_(std::span<const std::string_view>(pieces_.data(), n_));
    n_ = 0;
  }

 private:
  const PieceBatch& f_;
  std::array<std::string_view, 2 * BATCH> pieces_;
  std::size_t n_ = 0;
};

// Segment starts by item, for the cursors' test at every step: open
// addressing on the item's address, sized to a quarter full, behind a
// filter of one bit per hash that stays in the nearest cache (8 KiB): most
// steps are answered by the filter alone, without a trip to the table,
// which would take a place among the lines the walk has on their way.
class StartTable {
 public:
  explicit StartTable(std::size_t count) : filter_(FILTER_BITS / 64) {
    std::size_t size = 16;
    while (size < 4 * count) size *= 2;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
  }
  // False when `item` is in the table already.
  bool insert(const Item* item, std::uint32_t segment) {
    for (std::size_t i = hash(item);; i = (i + 1) & mask_) {
      if (slots_[i].item == item) return false;
      if (slots_[i].item == nullptr) {
        slots_[i] = Slot{item, segment};
        const std::size_t bit = filter_bit(item);
        filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
        return true;
      }
    }
  }
  // The segment `item` starts, or -1.
  std::int64_t find(const Item* item) const {
    const std::size_t bit = filter_bit(item);
    if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) return -1;
    for (std::size_t i = hash(item);; i = (i + 1) & mask_) {
      if (slots_[i].item == item) return slots_[i].segment;
      if (slots_[i].item == nullptr) return -1;
    }
  }

 private:
  struct Slot {
    const Item* item = nullptr;
    std::uint32_t segment = 0;
  };
  std::size_t hash(const Item* item) const {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(item) >> 3) * 0x9E3779B97F4A7C15ull >> 20) &
           mask_;
  }
  static constexpr std::size_t FILTER_BITS = std::size_t{1} << 16;
  static std::size_t filter_bit(const Item* item) {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(item) >> 3) * 0x9E3779B97F4A7C15ull >> 48);
  }
  std::vector<std::uint64_t> filter_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

struct Segment {
  const Item* start = nullptr;
  const Item* end = nullptr;  // the next segment's start, or null at the list's end
  std::vector<std::string_view> pieces;
};

// Walks from the list's first item for at most `limit` items: the item it
// stopped at, or null at the list's end.
const Item* walk_with_one_cursor(const Branch* b, std::size_t limit, PieceFeed& feed) {
  const Item* p = b->start;
  for (std::size_t n = 0; p && n < limit; p = p->right, ++n)
    if (is_live_string(p)) feed.push(p->str());
  return p;
}

// The rest of the list from `from` on.
void walk_with_many_cursors(const Branch* b, const Item* from, PieceFeed& feed) {
  // The starts: `from`, then items of this list (not its map entries, not
  // collected structs) found in the struct lists. Their loads do not wait
  // for one another. Those that lie before `from` start segments that are
  // walked but never chained.
  std::vector<const Item*> found;
  found.push_back(from);
  for (const auto& [client, list] : b->doc->clients) {
    for (std::size_t i = STRIDE / 2; i < list.size(); i += STRIDE) {
      const Item* item = list[i];
      if (item->parent == b && item->parent_sub == nullptr && item->kind != kGC) found.push_back(item);
    }
  }
  std::vector<Segment> segments;
  segments.reserve(found.size());
  StartTable starts(found.size());
  for (const Item* item : found)
    if (starts.insert(item, static_cast<std::uint32_t>(segments.size()))) segments.push_back(Segment{item, nullptr, {}});
  found = {};

  // The cursors, each on its segment until it meets another start.
  struct Lane {
    const Item* at;
    std::size_t segment;
  };
  std::array<Lane, LANES> lanes;
  std::size_t active = 0;
  std::size_t next = 0;
  for (; active < LANES && next < segments.size(); ++active, ++next) lanes[active] = Lane{segments[next].start, next};
  while (active > 0) {
    for (std::size_t i = 0; i < active;) {
      Lane& lane = lanes[i];
      const Item* p = lane.at;
      Segment& segment = segments[lane.segment];
      if (is_live_string(p)) segment.pieces.push_back(p->str());
      const Item* right = p->right;
      if (right != nullptr && starts.find(right) < 0) {
        // Wanted again only after the other lanes' steps.
        prefetch_item(right);
        lane.at = right;
        ++i;
        continue;
      }
      segment.end = right;
      if (next < segments.size()) {
        prefetch_item(segments[next].start);
        lane = Lane{segments[next].start, next};
        ++next;
        ++i;
      } else {
        lane = lanes[--active];
      }
    }
  }

  // The segments in list order, from `from`'s on.
  for (std::int64_t k = 0; k >= 0;) {
    const Segment& segment = segments[static_cast<std::size_t>(k)];
    for (std::string_view piece : segment.pieces) feed.push(piece);
    k = segment.end ? starts.find(segment.end) : -1;
  }
}

}  // namespace

void for_each_string_piece(const Branch* b, const PieceBatch& f) {
  if (b->start == nullptr) return;
  PieceFeed feed(f);
  // Most texts end within the first few thousand items, and one cursor
  // reads them at no setup cost. Finding the many cursors' starts looks at
  // every client's struct list, so one cursor goes on for about as many
  // items as the document has clients before they pay: a short text in a
  // document with a long history of clients stays as cheap as anywhere.
  const std::size_t limit = std::max(MANY_STRUCTS, b->doc->clients.size());
  if (const Item* rest = walk_with_one_cursor(b, limit, feed)) walk_with_many_cursors(b, rest, feed);
  feed.finish();
}

}  // namespace ycrdt::internal
