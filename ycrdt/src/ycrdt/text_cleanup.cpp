// The formatting cleanups: format items that concurrent changes (or a
// deletion between two runs of formatted text) left redundant are deleted,
// as Yjs does after a transaction that changed formatted text remotely, so
// that every peer ends with the same items.
#include <algorithm>
#include <string>
#include <vector>

#include "ycrdt/js_values.hpp"
#include "ycrdt/shared_type.hpp"
#include "ycrdt/text_attrs.hpp"

namespace ycrdt::internal {

// The first pass runs to the next live countable item, or the end of the list, and notes the last
// live format item of each key. The second deletes an item if a later one sets its key again, or
// if it sets the value in force at `start` already. With no bold at `start`, the pair bold=true,
// bold=null goes entirely: the first is not the last, the second matches the start.
int cleanup_formatting_gap(DocImpl& doc, Item* start, Item* curr, const AttrMap& start_attrs, AttrMap& curr_attrs) {
  Item* end = start;
  std::vector<std::pair<std::string, const Item*>> end_formats;
  while (end && (!end->countable() || end->deleted())) {
    if (!end->deleted() && end->kind == kFormat) {
      bool found = false;
      for (auto& [k, p] : end_formats)
        if (k == end->format().key) {
          p = end;
          found = true;
        }
      if (!found) end_formats.emplace_back(end->format().key, end);
    }
    end = end->right;
  }
  int cleanups = 0;
  bool reached = false;
  while (start != end && start) {
    // From `curr` on, `curr_attrs` is left alone, since it describes the formatting at `curr` and
    // not beyond it.
    if (curr == start) reached = true;
    if (!start->deleted() && start->kind == kFormat) {
      const FormatContent& f = start->format();
      Any start_val = get_or_null(start_attrs, f.key);
      const Item* ef = nullptr;
      for (auto& [k, p] : end_formats)
        if (k == f.key) ef = p;
      // Strict equality: object values are only equal to themselves.
      std::uint64_t start_id = start_attrs.ident(f.key);
      bool same_start = js_strict_eq(start_val, f.value, start_id, f.ident);
      if (ef != start || same_start) {
        delete_item(doc, start);
        cleanups++;
        // `curr_attrs` still holds the value the deleted item set, so the key goes back to its
        // value at `start`.
        if (!reached && js_strict_eq(get_or_null(curr_attrs, f.key), f.value, curr_attrs.ident(f.key), f.ident) &&
            !same_start) {
          if (start_val.is_null())
            curr_attrs.erase(f.key);
          else
            curr_attrs.set(f.key, start_val, start_id);
        }
      }
      if (!reached && !start->deleted()) update_current_attributes(curr_attrs, f);
    }
    start = start->right;
  }
  return cleanups;
}

namespace {

// Works without knowing the formatting in force: goes to the last item of the gap, then leftwards,
// deleting a format item whose key was already seen, so that the last one of each key stays. A
// lone format item is kept even if it changes nothing.
void cleanup_contextless_formatting_gap(DocImpl& doc, Item* item) {
  while (item && item->right && (item->right->deleted() || !item->right->countable())) item = item->right;
  std::vector<std::string> seen;
  while (item && (item->deleted() || !item->countable())) {
    if (!item->deleted() && item->kind == kFormat) {
      const std::string& key = item->format().key;
      if (std::find(seen.begin(), seen.end(), key) != seen.end())
        delete_item(doc, item);
      else
        seen.push_back(key);
    }
    item = item->left;
  }
}

int cleanup_ytext_formatting(DocImpl& doc, Branch* type) {
  int res = 0;
  Item* start = type->start;
  Item* end = type->start;
  AttrMap start_attrs;
  AttrMap cur = start_attrs;
  while (end) {
    if (!end->deleted()) {
      if (end->kind == kFormat) {
        update_current_attributes(cur, end->format());
      } else {
        res += cleanup_formatting_gap(doc, start, end, start_attrs, cur);
        // Copied after the cleanup, which may have changed `cur`.
        start_attrs = cur;
        start = end;
      }
    }
    end = end->right;
  }
  return res;
}

}  // namespace

// ---- after a transaction

void cleanup_ytext_after_transaction(DocImpl& doc, TxnState& t) {
  std::vector<Branch*> need_full;
  auto has = [&](Branch* b) { return std::find(need_full.begin(), need_full.end(), b) != need_full.end(); };
  for (const auto& [client, after_clock] : t.after_state) {
    auto bi = t.before_state.find(client);
    Clock clock = bi == t.before_state.end() ? 0 : bi->second;
    // Needed for find too, which must be given a clock below the list's state.
    if (after_clock == clock) continue;
    StructList& structs = doc.clients.at(client);
    for (std::size_t i = structs.find(clock); i < structs.size(); i++) {
      Item* it = structs[i];
      if (!it->deleted() && it->kind == kFormat && it->parent && !has(it->parent)) need_full.push_back(it->parent);
    }
  }
  LocalOp lo(doc);
  for (ClientId client : t.ds.order) {
    const auto& ranges = t.ds.clients.at(client);
    auto ci = doc.clients.find(client);
    if (ci == doc.clients.end()) continue;
    StructList& structs = ci->second;
    Clock state = structs.state();
    for (auto [clock, len] : ranges) {
      // The range lies past the structs held; leaving the loop relies on the ranges being in clock
      // order.
      if (clock >= state) break;
      Clock end = clock + len;
      std::size_t i = structs.find(clock);
      // The range starts inside this struct, so it is cut there: for a struct at clock 10 and a
      // range from 12, the cut is 2 units in and `i` moves on to the part at 12.
      if (structs[i]->id.clock < clock && !structs[i]->is_gc()) {
        structs.insert(i + 1, split_item(doc, structs[i], clock - structs[i]->id.clock));
        i++;
      }
      for (; i < structs.size() && structs[i]->id.clock < end; i++) {
        Item* it = structs[i];
        if (end < it->id.clock + it->length && !it->is_gc())
          structs.insert(i + 1, split_item(doc, it, end - it->id.clock));
        if (it->is_gc() || !it->parent || !it->parent->has_formatting || has(it->parent)) continue;
        // A deleted format item puts its text on the list for the full pass; after another
        // deletion just the gap around the item is looked at.
        if (it->kind == kFormat)
          need_full.push_back(it->parent);
        else
          cleanup_contextless_formatting_gap(doc, it);
      }
    }
  }
  // Run last, so that a branch is walked once however many of its items changed.
  for (Branch* b : need_full) cleanup_ytext_formatting(doc, b);
}

}  // namespace ycrdt::internal
