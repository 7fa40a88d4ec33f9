// Integration and deletion of items (see integrate.hpp).
#include "ycrdt/integrate.hpp"

#include "ycrdt/store.hpp"

namespace ycrdt::internal {

namespace {
// The running transaction learns the client's state before its first growth.
void note_growth(DocImpl& doc, StructList& l, ClientId client) {
  if (TxnState* t = doc.txn; t && l.grown_in != t->serial) {
    l.grown_in = t->serial;
    l.state_before = l.state();
    t->before_state.v.emplace_back(client, l.state_before);
  }
}
}  // namespace

void add_struct(DocImpl& doc, Item* item) {
  StructList& l = doc.writer_list_or_add(item->id.client);
  note_growth(doc, l, item->id.client);
  const Clock was = l.state();
  l.push_back(item);
  doc.clock_sum += l.state() - was;
  if (!doc.txn) {
    // Outside a transaction (no commit will note it).
    ClockMap one;
    one.v.emplace_back(item->id.client, l.state());
    doc.note_states(one);
  }
}

bool can_append_local_string(DocImpl& doc, const Item* left, const Item* right) {
  // The item that would be made holds the text with `left`'s last unit for
  // origin and `right` for right origin, and integration puts it between
  // the two. The commit merges it into `left` when `left` is this client's
  // last struct, a live string with the same right origin that nothing
  // keeps, and the two are still neighbours then; a later change in the
  // transaction that parts them (a deletion, an insertion between) splits
  // the text off again as the same item. Typing is a run of such inserts:
  // each then costs an append instead of an item, its integration and a
  // merge.
  if (!left || left->kind != kString || left->deleted() || left->keep() || left->id.client != doc.client_id ||
      left->right != right || !doc.txn)
    return false;
  if (!same_opt_id(left->has_right_origin(), left->right_origin, right != nullptr, right ? right->id : ID{}))
    return false;
  const Branch* parent = left->parent;
  if (!parent || left->parent_sub || (parent->item && parent->item->deleted())) return false;
  const StructList* l = doc.writer_list(doc.client_id);
  return l && l->back() == left;
}

std::uint64_t append_local_string(DocImpl& doc, Item* left, std::string_view text) {
  StructList& l = doc.writer_list_at(left->id.client);
  note_growth(doc, l, left->id.client);
  const std::uint64_t units = append_string(left, text);
  left->parent->length += units;
  doc.clock_sum += units;
  ++doc.list_epoch;
  add_changed_type(doc, left->parent, nullptr);
  return units;
}

// ---------------------------------------------------------------- split / find

Item* split_item(DocImpl& doc, Item* left, std::uint64_t diff) {
  Item* right = doc.alloc_item();
  right->id = ID{left->id.client, left->id.clock + diff};
  right->left = left;
  right->origin = ID{left->id.client, left->id.clock + diff - 1};
  right->right = left->right;
  right->right_origin = left->right_origin;
  right->parent = left->parent;
  right->parent_sub = left->parent_sub;
  right->flags = static_cast<std::uint8_t>((left->flags & (kCountable | kIsDeleted | kKeep | kHasRightOrigin)) |
                                           kHasOrigin);
  split_content(left, right, diff);
  left->right = right;
  if (right->right) right->right->left = right;
  if (doc.txn) doc.txn->merge_structs.push_back(right->id);
  if (right->parent_sub && !right->right && right->parent) right->parent->map[*right->parent_sub] = right;
  return right;
}

static std::size_t find_index_clean_start(DocImpl& doc, StructList& structs, Clock clock) {
  std::size_t index = structs.find(clock);
  Item* s = structs[index];
  if (s->id.clock < clock && !s->is_gc()) {
    structs.insert(index + 1, split_item(doc, s, clock - s->id.clock));
    return index + 1;
  }
  return index;
}

Item* get_item_clean_start(DocImpl& doc, const ID& id) {
  auto& structs = doc.writer_list_at(id.client);
  return structs[find_index_clean_start(doc, structs, id.clock)];
}

Item* get_item_clean_end(DocImpl& doc, const ID& id) {
  auto& structs = doc.writer_list_at(id.client);
  std::size_t index = structs.find(id.clock);
  Item* s = structs[index];
  if (id.clock != s->id.clock + s->length - 1 && !s->is_gc())
    structs.insert(index + 1, split_item(doc, s, id.clock - s->id.clock + 1));
  return s;
}

// ---------------------------------------------------------------- integrate

namespace {

// Set of item pointers for the conflict scan: an inline array while small
// (the usual case), an open-addressing table once many concurrent items
// share a place. Clearing is O(1) (a generation stamp), since the scan
// clears its set whenever it moves past a run of items.
struct PtrSet {
  static constexpr std::size_t kSmall = 16;
  Item* v[kSmall];
  std::size_t n = 0;
  bool big = false;
  struct Slot {
    Item* p = nullptr;
    std::uint32_t gen = 0;
  };
  std::vector<Slot> tab;
  std::uint32_t gen = 1;
  std::size_t count = 0;

  std::size_t slot_of(const Item* p) const {
    auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ULL;
    std::size_t mask = tab.size() - 1;
    std::size_t i = static_cast<std::size_t>(h >> 32) & mask;
    while (tab[i].gen == gen && tab[i].p != p) i = (i + 1) & mask;
    return i;
  }
  void put(Item* p) {
    if ((count + 1) * 2 > tab.size()) {
      std::vector<Slot> old;
      old.swap(tab);
      std::uint32_t old_gen = gen;
      tab.assign(old.empty() ? 64 : old.size() * 2, Slot{});
      gen = 1;
      count = 0;
      for (const Slot& s : old)
        if (s.gen == old_gen) put(s.p);
    }
    std::size_t i = slot_of(p);
    if (tab[i].gen != gen) {
      tab[i] = Slot{p, gen};
      count++;
    }
  }
  void add(Item* p) {
    if (big) {
      put(p);
      return;
    }
    if (n < kSmall) {
      v[n++] = p;
      return;
    }
    big = true;
    for (std::size_t i = 0; i < n; i++) put(v[i]);
    put(p);
    n = 0;
  }
  bool has(Item* p) const {
    if (big) return tab[slot_of(p)].gen == gen;
    return std::find(v, v + n, p) != v + n;
  }
  void clear() {
    n = 0;
    if (big) {
      big = false;
      count = 0;
      if (++gen == 0) {  // stamps wrapped: forget every slot
        std::fill(tab.begin(), tab.end(), Slot{});
        gen = 1;
      }
    }
  }
};

// The item holding `o`'s origin. Usually that is `o`'s left neighbour (an
// item typed after another, or split from it): checked first, as it is
// already in cache, before a struct-list search.
inline Item* origin_item(DocImpl& doc, const Item* o) {
  const Item* l = o->left;
  if (l && l->id.client == o->origin.client && o->origin.clock >= l->id.clock &&
      o->origin.clock - l->id.clock < l->length)
    return o->left;
  return doc.writer_find(o->origin);
}

// The first item of `key`'s chain in map `b`. The remembered one is right
// when it is still a live item of that chain with nothing on its left (a
// chain has one such item); otherwise it is found by walking back.
Item* map_chain_start(Branch* b, const std::string* key) {
  Item*& first = b->map_first[key];
  if (first && !first->left && first->parent == b && first->parent_sub == key && !first->is_gc()) return first;
  Item* o = b->map_get(*key);
  while (o && o->left) o = o->left;
  first = o;
  return o;
}
}  // namespace

void integrate_item(DocImpl& doc, Item* item, std::uint64_t offset) {
  if (item->is_gc()) {
    if (offset > 0) {
      item->id.clock += offset;
      item->length -= offset;
    }
    add_struct(doc, item);
    return;
  }
  if (offset > 0) {
    item->id.clock += offset;
    item->left = get_item_clean_end(doc, ID{item->id.client, item->id.clock - 1});
    item->origin = item->left->last_id();
    item->flags |= kHasOrigin;
    // Drop the first `offset` units of content.
    Item tmp;
    tmp.kind = item->kind;
    tmp.flags = item->flags;
    tmp.payload = item->payload;
    tmp.str_bytes = item->str_bytes;
    tmp.length = item->length;
    Item right;
    split_content(&tmp, &right, offset);
    free_payload(&tmp);
    take_payload(item, right);
    item->length -= offset;
  }
  Branch* parent = item->parent;
  if (!parent) {
    // Parent unknown or collected: keep only a GC struct.
    free_payload(item);  // a nested type's branch is still empty here
    item->kind = kGC;
    item->flags = 0;
    item->parent_sub = nullptr;
    add_struct(doc, item);
    return;
  }
  if (!doc.local_op) clear_markers(parent);
  ++doc.list_epoch;
  if ((!item->left && (!item->right || item->right->left)) || (item->left && item->left->right != item->right)) {
    Item* left = item->left;
    Item* o;
    if (left) {
      o = left->right;
    } else if (item->parent_sub) {
      o = map_chain_start(parent, item->parent_sub);
    } else {
      o = parent->start;
    }
    // Kept per thread and cleared by generation stamp: a scan that goes
    // past the inline buffer reuses the table of an earlier scan instead of
    // allocating and growing one each time.
    thread_local PtrSet conflicting, before_origin;
    conflicting.clear();
    before_origin.clear();
    while (o && o != item->right) {
      before_origin.add(o);
      conflicting.add(o);
      if (same_opt_id(item->has_origin(), item->origin, o->has_origin(), o->origin)) {
        if (o->id.client < item->id.client) {
          left = o;
          conflicting.clear();
        } else if (same_opt_id(item->has_right_origin(), item->right_origin, o->has_right_origin(),
                               o->right_origin)) {
          break;
        }
      } else if (Item* oo = o->has_origin() ? origin_item(doc, o) : nullptr; oo && before_origin.has(oo)) {
        if (!conflicting.has(oo)) {
          left = o;
          conflicting.clear();
        }
      } else {
        break;
      }
      o = o->right;
    }
    item->left = left;
  }
  if (item->left) {
    item->right = item->left->right;
    item->left->right = item;
  } else {
    Item* r;
    if (item->parent_sub) {
      r = map_chain_start(parent, item->parent_sub);
      parent->map_first[item->parent_sub] = item;
    } else {
      r = parent->start;
      parent->start = item;
    }
    item->right = r;
  }
  if (item->right) {
    item->right->left = item;
  } else if (item->parent_sub) {
    parent->map[*item->parent_sub] = item;
    if (item->left) delete_item(doc, item->left);
  }
  if (!item->parent_sub && item->countable() && !item->deleted()) parent->length += item->length;
  add_struct(doc, item);
  content_integrated(doc, item, parent);
  add_changed_type(doc, parent, item->parent_sub);
  if ((parent->item && parent->item->deleted()) || (item->parent_sub && item->right)) delete_item(doc, item);
}

// ---------------------------------------------------------------- delete

namespace {

// Marks one live item deleted; false when it already was.
bool mark_item_deleted(DocImpl& doc, Item* item) {
  if (item->deleted()) return false;
  Branch* parent = item->parent;
  if (item->countable() && !item->parent_sub && parent) parent->length -= item->length;
  item->mark_deleted();
  if (doc.txn) doc.txn->add_deleted(item->id.client, item->id.clock, item->length);
  if (parent && item->marked) parent->markers_dirty = true;
  if (parent) {
    if (!doc.local_op) clear_markers(parent);
    add_changed_type(doc, parent, item->parent_sub);
  }
  return true;
}

// Where the deletion of a nested type's items stands: its list from `next`
// on, then its keys from `key` on.
struct ChildWalk {
  Branch* type;
  Item* next;
  std::size_t key = 0;
};

// The next live child of the walk's type, in the order Yjs deletes them (the
// list, then the keys in the order they were first set). Children already
// deleted before the transaction are noted for merging on the way.
Item* next_live_child(DocImpl& doc, ChildWalk& w) {
  TxnState* t = doc.txn;
  auto note_deleted = [&](const Item* it) {
    if (t && it->id.clock < state_before(doc, *t, it->id.client)) t->merge_structs.push_back(it->id);
  };
  while (Item* it = w.next) {
    w.next = it->right;
    if (!it->deleted()) return it;
    note_deleted(it);
  }
  while (w.key < w.type->map_order.size()) {
    Item* it = w.type->map_get(*w.type->map_order[w.key++]);
    if (!it) continue;
    if (!it->deleted()) return it;
    note_deleted(it);
  }
  return nullptr;
}

}  // namespace

void delete_item(DocImpl& doc, Item* item) {
  if (!mark_item_deleted(doc, item)) return;
  Branch* nested = content_deleted(item);
  if (!nested) return;
  // A deleted type takes its items with it, and theirs with them, depth
  // first as Yjs deletes them; the types under way are held in a list,
  // since a peer can nest them far deeper than the stack allows.
  std::vector<ChildWalk> open{{nested, nested->start}};
  while (!open.empty()) {
    if (Item* child = next_live_child(doc, open.back())) {
      mark_item_deleted(doc, child);
      if (Branch* b = content_deleted(child)) open.push_back({b, b->start});
      continue;
    }
    if (doc.txn) std::erase(doc.txn->changed_texts, open.back().type);
    open.pop_back();
  }
}

}  // namespace ycrdt::internal
