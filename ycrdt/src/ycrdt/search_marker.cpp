// Search markers (see search_marker.hpp): finding the nearest one and
// moving it, keeping them right as the list changes, and what a merge or
// a split pair does to them.
#include "ycrdt/search_marker.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "ycrdt/store.hpp"

namespace ycrdt::internal {

void clear_markers(Branch* b) {
  for (auto& m : b->markers) m.p->marked = 0;
  b->markers.clear();
}

void forget_marker_chars(Branch* b) {
  for (auto& m : b->markers) m.chars = kUnknownChars;
}

namespace {
constexpr std::size_t kMaxMarkers = 80;

void shift_chars(std::uint64_t& chars, std::int64_t by) {
  if (chars != kUnknownChars) chars = static_cast<std::uint64_t>(static_cast<std::int64_t>(chars) + by);
}

// The first marker at or after `index` (the markers are in index order).
// Edits cluster, so the place the last search found (`hint`) is tried
// first; otherwise a binary search without branches on the data, which the
// processor could not predict.
std::size_t first_at_or_after(const std::vector<Marker>& ms, std::uint64_t index, std::size_t& hint) {
  std::size_t n = ms.size();
  const std::size_t h = hint;
  if (h <= n && (h == 0 || ms[h - 1].index < index) && (h == n || index <= ms[h].index)) return h;
  if (n == 0) return hint = 0;
  const Marker* base = ms.data();
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half - 1].index < index ? base + half : base;
    n -= half;
  }
  return hint = static_cast<std::size_t>(base - ms.data()) + (base->index < index ? 1 : 0);
}

// Puts ms[i], whose index just changed, back in index order; returns where
// it went.
std::size_t resettle(std::vector<Marker>& ms, std::size_t i) {
  while (i > 0 && ms[i - 1].index > ms[i].index) {
    std::swap(ms[i - 1], ms[i]);
    --i;
  }
  while (i + 1 < ms.size() && ms[i + 1].index < ms[i].index) {
    std::swap(ms[i + 1], ms[i]);
    ++i;
  }
  return i;
}

// Index order again after markers moved by little: an insertion sort, a
// single pass when nothing is out of place.
void restore_order(std::vector<Marker>& ms) {
  for (std::size_t i = 1; i < ms.size(); i++)
    for (std::size_t j = i; j > 0 && ms[j - 1].index > ms[j].index; --j) std::swap(ms[j - 1], ms[j]);
}

[[maybe_unused]] bool in_order(const std::vector<Marker>& ms) {
  return std::is_sorted(ms.begin(), ms.end(), [](const Marker& a, const Marker& b) { return a.index < b.index; });
}
}  // namespace

// Moves markers that point at `from` (about to be freed) to `to`. `to` is
// `from`'s left neighbour, so no other marker lies between them.
void retarget_markers(Item* from, Item* to, std::uint64_t index_shift, std::uint64_t chars_shift) {
  Branch* b = from->parent;
  if (!b) return;
  auto& ms = b->markers;
  for (std::size_t i = 0; i < ms.size(); i++)
    if (ms[i].p == from) {
      ms[i].p = to;
      ms[i].index -= index_shift;
      shift_chars(ms[i].chars, -static_cast<std::int64_t>(chars_shift));
      to->marked = 1;
      resettle(ms, i);
    }
  assert(in_order(ms));
}

std::optional<MarkerHit> find_marker(DocImpl& doc, Branch* b, std::uint64_t index) {
  if (!b->start || index == 0 || !b->markers_enabled) return std::nullopt;
  auto& ms = b->markers;
  // The nearest marker is one of the two around `index` (the later one on
  // a tie, as Yjs's reduce picks).
  Marker* marker = nullptr;
  if (!ms.empty()) {
    std::size_t k = first_at_or_after(ms, index, b->marker_at);
    if (k == ms.size() || (k > 0 && index - ms[k - 1].index < ms[k].index - index)) --k;
    marker = &ms[k];
  }
  Item* p = b->start;
  std::uint64_t pindex = 0;
  std::uint64_t pchars = b->track_chars ? 0 : kUnknownChars;
  if (marker) {
    p = marker->p;
    pindex = marker->index;
    pchars = marker->chars;
    marker->ts = doc.marker_clock++;
  }
  const bool counting = pchars != kUnknownChars;
  while (p->right && pindex < index) {
    if (!p->deleted() && p->countable()) {
      if (index < pindex + p->length) break;
      pindex += p->length;
      if (counting) pchars += item_chars(p);
    }
    p = p->right;
  }
  while (p->left && pindex > index) {
    p = p->left;
    if (!p->deleted() && p->countable()) {
      pindex -= p->length;
      if (counting) pchars -= item_chars(p);
    }
  }
  // Never stop on an item that its left neighbour could merge with.
  while (p->left && p->left->id.client == p->id.client && p->left->id.clock + p->left->length == p->id.clock &&
         !p->left->is_gc()) {
    p = p->left;
    if (!p->deleted() && p->countable()) {
      pindex -= p->length;
      if (counting) pchars -= item_chars(p);
    }
  }
  // The walk can end on a deleted item: the next update moves the marker.
  if (p->deleted() || !p->countable()) b->markers_dirty = true;
  auto overwrite = [&](Marker& m) {
    if (m.p != p)
      for (const Marker& o : ms)
        if (&o != &m && o.p == m.p) b->markers_dirty = true;  // o's item loses its mark
    m.p->marked = 0;
    m.p = p;
    p->marked = 1;
    m.index = pindex;
    m.chars = pchars;
    m.ts = doc.marker_clock++;
    resettle(ms, static_cast<std::size_t>(&m - ms.data()));
  };
  std::uint64_t dist = marker ? (marker->index > pindex ? marker->index - pindex : pindex - marker->index) : 0;
  if (marker && dist * kMaxMarkers < b->length) {
    overwrite(*marker);
  } else if (ms.size() >= kMaxMarkers) {
    Marker* oldest = &ms[0];
    for (auto& m : ms)
      if (m.ts < oldest->ts) oldest = &m;
    overwrite(*oldest);
  } else {
    p->marked = 1;
    ms.insert(ms.begin() + static_cast<std::ptrdiff_t>(first_at_or_after(ms, pindex, b->marker_at)),
              Marker{p, pindex, doc.marker_clock++, pchars});
  }
  assert(in_order(ms));
  return MarkerHit{p, pindex};
}

void update_marker_changes(Branch* b, std::uint64_t index, std::int64_t len, std::int64_t chars) {
  auto& ms = b->markers;
  const bool dirty = b->markers_dirty;
  if (len > 0) b->markers_dirty = false;  // the pass below restores the invariant
  // A marker moved to the start of a removed range lies inside it: its
  // characters before are not known from the counts alone.
  auto move = [&](Marker& m) {
    const std::int64_t ni = static_cast<std::int64_t>(m.index) + len;
    if (ni < static_cast<std::int64_t>(index)) {
      m.index = index;
      m.chars = kUnknownChars;
    } else {
      m.index = static_cast<std::uint64_t>(ni);
      shift_chars(m.chars, chars);
    }
  };
  if (len > 0 && !dirty) {
    // An insertion moves the markers at or after it, the tail of the list,
    // and keeps their order. A branch that counts no characters has none
    // in its markers to move.
    const std::size_t from = first_at_or_after(ms, index, b->marker_at);
    if (!b->track_chars) {
      for (std::size_t i = from; i < ms.size(); i++) ms[i].index += static_cast<std::uint64_t>(len);
      return;
    }
    for (std::size_t i = from; i < ms.size(); i++) {
      ms[i].index += static_cast<std::uint64_t>(len);
      ms[i].chars += ms[i].chars != kUnknownChars ? static_cast<std::uint64_t>(chars) : 0;
    }
    return;
  }
  if (len <= 0 || !dirty) {
    // Only the markers after the removal move, none by more than the
    // removed length nor before its start: their order stays.
    const std::uint64_t from = len > 0 ? index : index + 1;
    for (std::size_t i = first_at_or_after(ms, from, b->marker_at); i < ms.size(); i++) move(ms[i]);
    assert(in_order(ms));
    return;
  }
  for (std::size_t i = ms.size(); i-- > 0;) {
    Marker& m = ms[i];
    Item* p = m.p;
    if (p->deleted() || !p->countable()) {
      // Move the marker left to the nearest live item; drop it when
      // there is none or another marker is there already.
      p->marked = 0;
      while (p && (p->deleted() || !p->countable())) {
        p = p->left;
        if (p && !p->deleted() && p->countable()) {
          m.index -= p->length;
          shift_chars(m.chars, -static_cast<std::int64_t>(item_chars(p)));
        }
      }
      if (!p || p->marked) {
        ms.erase(ms.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      m.p = p;
    }
    p->marked = 1;  // the common case: the marker's item is still live
    if (index <= m.index) move(m);
  }
  // A marker moved left past deleted items can now come before markers it
  // was level with.
  restore_order(ms);
}

}  // namespace ycrdt::internal
