// The node of a shared type (text, array, map, XML...): its list of items,
// its map of keyed values, its search markers, and what the document knows
// about it (kind, root name or holding item, collected or not). The types'
// handles (TextRef, MapRef...) point at one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ycrdt/doc.hpp"
#include "ycrdt/item.hpp"
#include "ycrdt/search_marker.hpp"

namespace ycrdt {
struct Branch {
  using Item = internal::Item;
  using Marker = internal::Marker;
  TypeKind kind = TypeKind::Undefined;
  bool has_formatting = false;
  // A format item was ever integrated here (unlike has_formatting, never
  // reset): without one, the formatting cleanups have nothing to remove.
  bool had_format_items = false;
  // Search markers: only arrays and texts keep them (as in Yjs), and a text
  // drops them for good once a format item arrives. A root that arrives
  // untyped has none until it is given its type.
  bool markers_enabled = false;
  // Some marker's item may have died or lost its mark since the last full
  // pass of update_marker_changes; while clear, every marker's item is live
  // and marked and that pass has nothing to move.
  bool markers_dirty = true;
  // Markers keep their character counts (Marker::chars): set by the first
  // character lookup on this branch; the others never pay for counting.
  bool track_chars = false;
  bool dead = false;            // collected; kept so handles stay safe
  DocImpl* doc = nullptr;
  Item* item = nullptr;                     // the item holding a nested type
  ID dead_id;                               // item id remembered after collection
  const std::string* root_name = nullptr;   // owned by DocImpl for roots
  std::string name;                         // XmlElement node name / XmlHook name
  Item* start = nullptr;
  std::uint64_t length = 0;
  // Looked up by string_view without building a string.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Item*, KeyHash, std::equal_to<>> map;
  std::vector<const std::string*> map_order;  // key insertion order
  // The first item of each key's chain of values (the map holds the last):
  // concurrent sets of a key are ordered from there, and walking back over
  // every overwritten value to find it costs a cache miss per value. Only
  // the writer uses it; an entry is a hint, checked before use.
  std::unordered_map<const std::string*, Item*> map_first;
  // In index order (ties in any order), so that a lookup finds the nearest
  // by binary search and a change moves only the markers after it. Kept by
  // search_marker.cpp.
  std::vector<Marker> markers;
  // Where the last search placed its index among the markers: a guess for
  // the next one, checked before use.
  std::size_t marker_at = 0;
  // The run of deleted items the last text deletion walked over (first and
  // last item), valid while DocImpl::list_epoch is unchanged: repeated
  // deletions at one place (a selection removed unit by unit, the delete
  // key held) would otherwise walk the whole growing run every time. No
  // item can enter the run without an integration, which moves the epoch.
  Item* del_run_from = nullptr;
  Item* del_run_to = nullptr;
  std::uint64_t del_run_epoch = 0;

  static bool kind_uses_markers(TypeKind k) {
    return k == TypeKind::Array || k == TypeKind::Text || k == TypeKind::XmlText;
  }
  // Gives a fresh node its kind (and the marker setting that goes with it).
  void set_kind(TypeKind k) {
    kind = k;
    markers_enabled = kind_uses_markers(k);
  }

  Item* map_get(std::string_view key) const {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  }
  // Returns the stable key string for `key`, creating an empty entry.
  const std::string* map_key(const std::string& key) {
    auto [it, inserted] = map.try_emplace(key, nullptr);
    if (inserted) map_order.push_back(&it->first);
    return &it->first;
  }
};
}  // namespace ycrdt
namespace ycrdt::internal {
// Root key of a root branch.
inline const std::string& root_key(const Branch* b) { return *b->root_name; }
}  // namespace ycrdt::internal
