// Search markers: a few remembered (item, index) pairs per array or text,
// so that an index lookup starts from the nearest one instead of the start
// of the list (as Yjs's skip list of markers does). They are only an index:
// where they point never changes a byte the document writes.
#pragma once

#include <cstdint>
#include <optional>

#include "ycrdt/item.hpp"

namespace ycrdt::internal {

// `chars` counts the characters before `p` as `index` counts units (a
// string's code points, one per unit of any other content), for turning a
// character index into a unit index without walking from the start. It is
// kept only on branches that asked for it (Branch::track_chars) and is
// kUnknownChars where a change left it unknown; unit indexes, and so where
// markers go, never depend on it.
struct Marker {
  Item* p;
  std::uint64_t index;
  std::uint64_t ts;
  std::uint64_t chars;
};
inline constexpr std::uint64_t kUnknownChars = ~std::uint64_t(0);

struct MarkerHit {
  Item* p;
  std::uint64_t index;
};
// The marker nearest `index`, moved onto the item holding it (or a new
// marker there); nullopt when the branch keeps none or `index` is 0.
std::optional<MarkerHit> find_marker(DocImpl& doc, Branch* b, std::uint64_t index);
// `chars`: the change in characters that goes with the change of `len` units.
void update_marker_changes(Branch* b, std::uint64_t index, std::int64_t len, std::int64_t chars);
// Moves markers that point at `from` (about to be freed by a merge into
// `to`, its left neighbour) to `to`, `index_shift` units and `chars_shift`
// characters back.
void retarget_markers(Item* from, Item* to, std::uint64_t index_shift, std::uint64_t chars_shift);
// Every marker of the branch forgets its character count.
void forget_marker_chars(Branch* b);
void clear_markers(Branch* b);

}  // namespace ycrdt::internal
