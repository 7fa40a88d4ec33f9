// Collecting deleted items and merging structs after a transaction (see
// gc_merge.hpp).
#include "ycrdt/gc_merge.hpp"

#include <vector>

#include "ycrdt/store.hpp"

namespace ycrdt::internal {

// ---------------------------------------------------------------- collecting

namespace {

// Drops the item's content: an item whose parent type was collected becomes
// a GC struct, any other a deleted struct. Returns the item's nested type,
// whose items the caller collects before burying it.
Branch* retire_item(Item* item, bool parent_gcd) {
  Branch* nested = content_collected(item);
  if (parent_gcd) {
    item->kind = kGC;
    item->flags = 0;
    if (item->marked && item->parent) item->parent->markers_dirty = true;
    item->marked = 0;
    item->parent = nullptr;
    item->parent_sub = nullptr;
  } else {
    item->kind = kDeleted;
    // Yjs keeps the countable bit of the original content here.
    item->flags = static_cast<std::uint8_t>((item->flags & (kIsDeleted | kKeep | kHasOrigin |
                                                            kHasRightOrigin | kCountable)) |
                                            kIsDeleted);
  }
  return nested;
}

}  // namespace

static void gc_item(DocImpl& doc, Item* item, bool parent_gcd) {
  if (item->is_gc()) return;
  Branch* nested = retire_item(item, parent_gcd);
  // A collected type's items become GC structs, and so do those of every
  // type nested in them: the types still to walk are held in a list, since
  // a peer can nest them far deeper than the stack allows.
  std::vector<Branch*> types;
  if (nested) types.push_back(nested);
  while (!types.empty()) {
    Branch* b = types.back();
    types.pop_back();
    auto collect = [&](Item* it) {
      if (it->is_gc()) return;
      if (Branch* n = retire_item(it, true)) types.push_back(n);
    };
    for (Item* it = b->start; it;) {
      Item* next = it->right;
      collect(it);
      it = next;
    }
    for (const std::string* k : b->map_order) {
      for (Item* it = b->map_get(*k); it;) {
        Item* left = it->left;
        collect(it);
        it = left;
      }
    }
    // Burying empties the list and the map too.
    doc.bury(b);
  }
}

// ---------------------------------------------------------------- merging

// Whether merge_items would merge the two (the same tests, changing
// nothing): most neighbours do not merge, and finding out costs no map
// lookup this way.
static bool mergeable(const Item* left, const Item* right) {
  if (left->is_gc() || right->is_gc()) return left->is_gc() && right->is_gc();
  if (!(right->has_origin() && right->origin == left->last_id())) return false;
  if (left->right != right) return false;
  if (!same_opt_id(left->has_right_origin(), left->right_origin, right->has_right_origin(), right->right_origin))
    return false;
  if (left->id.client != right->id.client || left->id.clock + left->length != right->id.clock) return false;
  if (left->deleted() != right->deleted() || left->kind != right->kind) return false;
  return kind_mergeable(left->kind);
}

// Item merge (Yjs's mergeWith); frees `right` when merged.
static bool merge_items(DocImpl& doc, Item* left, Item* right) {
  if (left->is_gc() || right->is_gc()) {
    if (!(left->is_gc() && right->is_gc())) return false;
    left->length += right->length;
    ++doc.list_epoch;
    doc.free_item(right);
    return true;
  }
  if (!(right->has_origin() && right->origin == left->last_id())) return false;
  if (left->right != right) return false;
  if (!same_opt_id(left->has_right_origin(), left->right_origin, right->has_right_origin(), right->right_origin))
    return false;
  if (left->id.client != right->id.client || left->id.clock + left->length != right->id.clock) return false;
  if (left->deleted() != right->deleted() || left->kind != right->kind) return false;
  if (!kind_mergeable(left->kind)) return false;
  const bool left_live = !left->deleted() && left->countable();
  const std::uint64_t left_chars =
      right->marked && left_live && right->parent && right->parent->track_chars ? item_chars(left) : 0;
  merge_content(left, right);
  ++doc.list_epoch;
  if (right->marked) retarget_markers(right, left, left_live ? left->length : 0, left_chars);
  if (right->keep()) left->flags |= kKeep;
  left->right = right->right;
  if (left->right) left->right->left = left;
  left->length += right->length;
  doc.free_item(right);
  return true;
}

// Merges structs[pos] with its left neighbours as far as possible; returns
// the number merged away.
static std::size_t try_merge_with_lefts(DocImpl& doc, StructList& structs, std::size_t pos) {
  std::size_t i = pos;
  for (; i > 0; i--) {
    Item* left = structs[i - 1];
    Item* right = structs[i];
    if (left->deleted() == right->deleted() && left->is_gc() == right->is_gc() && mergeable(left, right)) {
      bool in_map = !right->is_gc() && right->parent_sub && right->parent &&
                    right->parent->map_get(*right->parent_sub) == right;
      Branch* p = right->parent;
      const std::string* sub = right->parent_sub;
      if (merge_items(doc, left, right)) {
        if (in_map) p->map[*sub] = left;
        structs.at(i) = nullptr;
        continue;
      }
    }
    break;
  }
  std::size_t merged = pos - i;
  if (merged) structs.erase(pos + 1 - merged, merged);
  return merged;
}

static void try_gc_delete_set(DocImpl& doc, const DeleteSet& ds) {
  for (const auto& [client, ranges] : ds.clients) {
    auto it = doc.clients.find(client);
    if (it == doc.clients.end()) continue;
    StructList& structs = it->second;
    for (std::size_t di = ranges.size(); di-- > 0;) {
      auto [clock, len] = ranges[di];
      Clock end = clock + len;
      if (clock >= structs.state()) continue;
      for (std::size_t si = structs.find(clock); si < structs.size() && structs[si]->id.clock < end; si++) {
        Item* s = structs[si];
        if (!s->is_gc() && s->deleted() && !s->keep()) gc_item(doc, s, false);
      }
    }
  }
}

static void try_merge_delete_set(DocImpl& doc, const DeleteSet& ds) {
  for (const auto& [client, ranges] : ds.clients) {
    auto it = doc.clients.find(client);
    if (it == doc.clients.end()) continue;
    StructList& structs = it->second;
    for (std::size_t di = ranges.size(); di-- > 0;) {
      auto [clock, len] = ranges[di];
      if (clock + len - 1 >= structs.state()) {
        if (clock >= structs.state()) continue;
      }
      Clock last = std::min<Clock>(clock + len - 1, structs.state() - 1);
      std::size_t most_right = std::min(structs.size() - 1, 1 + structs.find(last));
      for (std::ptrdiff_t si = static_cast<std::ptrdiff_t>(most_right);
           si > 0 && structs[static_cast<std::size_t>(si)]->id.clock >= clock;) {
        si -= 1 + static_cast<std::ptrdiff_t>(try_merge_with_lefts(doc, structs, static_cast<std::size_t>(si)));
      }
    }
  }
}

// ---------------------------------------------------------------- after a transaction

void gc_and_merge_after_txn(DocImpl& doc, TxnState& t, const ClockMap& after) {
  ++doc.list_epoch;
  if (doc.gc) try_gc_delete_set(doc, t.ds);
  try_merge_delete_set(doc, t.ds);
  for (const auto& [client, clock] : after) {
    auto bi = t.before_state.find(client);
    Clock before = bi == t.before_state.end() ? 0 : bi->second;
    if (before == clock) continue;
    StructList& structs = doc.writer_list_at(client);
    std::size_t first = std::max<std::size_t>(before < structs.state() ? structs.find(before) : structs.size(), 1);
    for (std::size_t i = structs.size() - 1; i >= first && i > 0;) {
      std::size_t m = try_merge_with_lefts(doc, structs, i);
      if (i < 1 + m) break;
      i -= 1 + m;
    }
  }
  for (std::size_t k = t.merge_structs.size(); k-- > 0;) {
    ID id = t.merge_structs[k];
    StructList& structs = doc.writer_list_at(id.client);
    std::size_t pos = structs.find(id.clock);
    if (pos + 1 < structs.size()) {
      if (try_merge_with_lefts(doc, structs, pos + 1) > 1) continue;
    }
    if (pos > 0) try_merge_with_lefts(doc, structs, pos);
  }
}

}  // namespace ycrdt::internal
