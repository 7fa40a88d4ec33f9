// Search markers (see search_marker.hpp): finding the nearest one and
// moving it, keeping them right as the list changes, and what a merge or
// a split pair does to them.
#include "ycrdt/search_marker.hpp"

#include <cassert>

#include "ycrdt/store.hpp"

namespace ycrdt::internal {

void clear_markers(Branch* b) {
  for (auto& m : b->markers) m.p->marked = 0;
  b->markers.clear();
  b->marker_hint_gap = 0;
}

void forget_marker_chars(Branch* b) {
  for (auto& m : b->markers) m.chars = kUnknownChars;
}

namespace {
constexpr std::size_t kMaxMarkers = 80;

void shift_chars(std::uint64_t& chars, std::int64_t by) {
  if (chars != kUnknownChars) chars = static_cast<std::uint64_t>(static_cast<std::int64_t>(chars) + by);
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Two markers came closer by up to `by` units.
void shrink_hint_gap(Branch* b, std::uint64_t by) {
  b->marker_hint_gap = b->marker_hint_gap > by ? b->marker_hint_gap - by : 0;
}
}  // namespace

// Moves markers that point at `from` (about to be freed) to `to`.
void retarget_markers(Item* from, Item* to, std::uint64_t index_shift, std::uint64_t chars_shift) {
  Branch* b = from->parent;
  if (!b) return;
  for (auto& m : b->markers)
    if (m.p == from) {
      b->marker_hint_gap = 0;
      m.p = to;
      m.index -= index_shift;
      shift_chars(m.chars, -static_cast<std::int64_t>(chars_shift));
      to->marked = 1;
    }
}

namespace {
// The marker nearest `index` (the later one on a tie, as Yjs's reduce
// picks), or null. Scanned in four interleaved lanes, each with its own
// running best: one lane's compare-and-keep chain would take the scan's
// whole time, and a text keeps up to kMaxMarkers markers.
Marker* nearest_marker(std::vector<Marker>& ms, std::uint64_t index) {
  const std::size_t n = ms.size();
  if (n == 0) return nullptr;
  auto dist = [&](std::size_t i) {
    const std::uint64_t m = ms[i].index;
    return m > index ? m - index : index - m;
  };
  struct Lane {
    std::uint64_t best = ~std::uint64_t(0);
    std::size_t at = 0;
    void see(std::uint64_t d, std::size_t i) {
      const bool take = d <= best;
      best = take ? d : best;
      at = take ? i : at;
    }
  };
  Lane l0, l1, l2, l3;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    l0.see(dist(i), i);
    l1.see(dist(i + 1), i + 1);
    l2.see(dist(i + 2), i + 2);
    l3.see(dist(i + 3), i + 3);
  }
  Lane all;
  for (const Lane& l : {l0, l1, l2, l3}) {
    if (l.best < all.best || (l.best == all.best && l.at > all.at)) all = l;
  }
  for (; i < n; i++) all.see(dist(i), i);
  return &ms[all.at];
}
}  // namespace

std::optional<MarkerHit> find_marker(DocImpl& doc, Branch* b, std::uint64_t index) {
  if (!b->start || index == 0 || !b->markers_enabled) return std::nullopt;
  // Edits cluster: the marker of the last lookup is usually the nearest,
  // and provably so while `index` is closer to it than half its distance
  // to any other marker. Otherwise a scan, which also measures that
  // distance for the marker it picks.
  Marker* marker;
  if (b->marker_hint_gap && b->marker_hint < b->markers.size() &&
      2 * distance(b->markers[b->marker_hint].index, index) < b->marker_hint_gap) {
    marker = &b->markers[b->marker_hint];
    assert(marker == nearest_marker(b->markers, index));
  } else {
    marker = nearest_marker(b->markers, index);
    b->marker_hint_gap = 0;
    if (marker) {
      std::uint64_t gap = ~std::uint64_t(0);
      for (const Marker& o : b->markers)
        if (&o != marker) gap = std::min(gap, distance(o.index, marker->index));
      b->marker_hint = static_cast<std::size_t>(marker - b->markers.data());
      b->marker_hint_gap = gap;
    }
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
      for (const Marker& o : b->markers)
        if (&o != &m && o.p == m.p) b->markers_dirty = true;  // o's item loses its mark
    m.p->marked = 0;
    m.p = p;
    p->marked = 1;
    if (b->marker_hint_gap && &m == &b->markers[b->marker_hint])
      shrink_hint_gap(b, distance(m.index, pindex));
    else
      b->marker_hint_gap = 0;
    m.index = pindex;
    m.chars = pchars;
    m.ts = doc.marker_clock++;
  };
  std::uint64_t dist = marker ? (marker->index > pindex ? marker->index - pindex : pindex - marker->index) : 0;
  if (marker && dist * kMaxMarkers < b->length) {
    overwrite(*marker);
  } else if (b->markers.size() >= kMaxMarkers) {
    Marker* oldest = &b->markers[0];
    for (auto& m : b->markers)
      if (m.ts < oldest->ts) oldest = &m;
    overwrite(*oldest);
  } else {
    p->marked = 1;
    b->markers.push_back(Marker{p, pindex, doc.marker_clock++, pchars});
    b->marker_hint_gap = 0;
  }
  return MarkerHit{p, pindex};
}

void update_marker_changes(Branch* b, std::uint64_t index, std::int64_t len, std::int64_t chars) {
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
    // An insertion moves the markers at or after it, none into a removed
    // range: without branches on the data, which change from one marker
    // to the next. No two markers come closer. A branch that counts no
    // characters has none in its markers to move.
    if (!b->track_chars) {
      for (Marker& m : b->markers) m.index += m.index >= index ? static_cast<std::uint64_t>(len) : 0;
      return;
    }
    for (Marker& m : b->markers) {
      const bool after = m.index >= index;
      m.index += after ? static_cast<std::uint64_t>(len) : 0;
      m.chars += after && m.chars != kUnknownChars ? static_cast<std::uint64_t>(chars) : 0;
    }
    return;
  }
  if (len <= 0 || !dirty) {
    // Only indexes move (the order of the markers does not matter here),
    // none by more than the removed length.
    shrink_hint_gap(b, static_cast<std::uint64_t>(-len));
    const std::uint64_t from = len > 0 ? index : index + 1;
    for (Marker& m : b->markers)
      if (m.index >= from) move(m);
    return;
  }
  for (std::size_t i = b->markers.size(); i-- > 0;) {
    Marker& m = b->markers[i];
    if (len > 0 && dirty) {
      Item* p = m.p;
      if (p->deleted() || !p->countable()) {
        // Move the marker left to the nearest live item; drop it when
        // there is none or another marker is there already.
        b->marker_hint_gap = 0;
        p->marked = 0;
        while (p && (p->deleted() || !p->countable())) {
          p = p->left;
          if (p && !p->deleted() && p->countable()) {
            m.index -= p->length;
            shift_chars(m.chars, -static_cast<std::int64_t>(item_chars(p)));
          }
        }
        if (!p || p->marked) {
          b->markers.erase(b->markers.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        m.p = p;
      }
      p->marked = 1;  // the common case: the marker's item is still live
    }
    if (index < m.index || (len > 0 && index == m.index)) move(m);
  }
}

}  // namespace ycrdt::internal
