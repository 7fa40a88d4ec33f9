// The shared types' operations: text with formats and embeds, map, array,
// XML, their plain-value and string forms, and the formatting cleanup that
// runs after remote changes to formatted text.
#include <algorithm>
#include <cmath>

#include "ycrdt/doc.hpp"
#include "ycrdt/js_values.hpp"
#include "ycrdt/store.hpp"
#include "ycrdt/util.hpp"

namespace ycrdt {
using namespace internal;

namespace {

// Marks a local type operation so integration keeps the search markers.
struct LocalOp {
  DocImpl& d;
  // The flag as it was found. The destructor puts it back, so a guard opened inside another leaves
  // the outer one's mark in force.
  bool prev;
  explicit LocalOp(DocImpl& doc) : d(doc), prev(doc.local_op) { d.local_op = true; }
  ~LocalOp() { d.local_op = prev; }
};

DocImpl& impl_of(WriteTxn& txn) { return txn.doc().impl(); }

// Builds an item between `left` and `right` without linking it in. Its id is this client's next
// free clock, read from the document's state, so each new item must be integrated before the next
// one is made, or both would get the same id. `sub` is kept as a pointer, so the string must
// outlive the item. The length is still to be set, by set_kind or set_string.
Item* new_local(DocImpl& doc, Item* left, Item* right, Branch* parent, const std::string* sub) {
  Item* it = doc.alloc_item();
  it->id = ID{doc.client_id, doc.state(doc.client_id)};
  it->left = left;
  it->right = right;
  if (left) {
    // The origin names the last unit of the left item, since an item may span many clocks; the
    // right origin names the first unit of the right one. An item at either edge of the list
    // leaves the matching flag unset.
    it->origin = left->last_id();
    it->flags |= kHasOrigin;
  }
  if (right) {
    it->right_origin = right->id;
    it->flags |= kHasRightOrigin;
  }
  it->parent = parent;
  it->parent_sub = sub;
  return it;
}

// Meant for a fresh item: the countable flag is added for kinds that need it but not cleared for
// the others. `len` is the number of clocks the item takes, so a pack of three values passes 3.
void set_kind(Item* it, std::uint8_t kind, void* payload, std::uint64_t len) {
  it->kind = kind;
  it->payload = payload;
  it->length = len;
  if (kind_countable(kind)) it->flags |= kCountable;
}

// Hands the item back, so that callers can use it at once as the left neighbour of the next one.
Item* integrate_new(DocImpl& doc, Item* it) {
  integrate_item(doc, it, 0);
  return it;
}

// Payload for a plain value stored on its own (map value).
void any_payload(const Any& v, std::uint8_t& kind, void*& payload) {
  // The payload is a bare allocation that the caller must pass on to an item. Callers therefore
  // check for an empty handle or a dead type before they come here.
  if (v.kind() == Any::Kind::Binary) {
    kind = kBinary;
    payload = new BinaryContent{v.as_binary()};
  } else {
    kind = kAny;
    payload = new AnyContent{{v}, {}};
  }
}

bool is_live(const Item* it) { return !it->deleted() && it->countable(); }

// An ordered attribute map (JavaScript Map semantics). Each value keeps
// the identity of the format item (or call) it came from, in `ids`.
struct AttrMap {
  // Two parallel arrays: ids[i] belongs to v[i], so whatever adds, removes or moves an entry in
  // one must do the same in the other.
  AnyObject v;
  std::vector<std::uint64_t> ids;
  const Any* get(std::string_view k) const {
    for (const auto& [key, val] : v)
      if (key == k) return &val;
    return nullptr;
  }
  // Gives 0 for a missing key, the same identity insert_text stores with the nulls it adds.
  std::uint64_t ident(std::string_view k) const {
    for (std::size_t i = 0; i < v.size(); i++)
      if (v[i].first == k) return ids[i];
    return 0;
  }
  // A key that is present keeps its place and only changes value, as in a JavaScript Map: setting
  // a, b and then a again leaves the order a, b. Erasing a first would move it to the end.
  void set(const std::string& k, const Any& val, std::uint64_t id) {
    for (std::size_t i = 0; i < v.size(); i++)
      if (v[i].first == k) {
        v[i].second = val;
        ids[i] = id;
        return;
      }
    v.emplace_back(k, val);
    ids.push_back(id);
  }
  void erase(std::string_view k) {
    for (std::size_t i = 0; i < v.size(); i++)
      if (v[i].first == k) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
  }
  std::size_t size() const { return v.size(); }
  // The members in JavaScript's own-key order (as `for (k in obj)` visits
  // an object built from them).
  std::vector<std::size_t> js_order() const {
    // Returns positions in `v`, not keys. Array-index keys come first in numeric order, the others
    // after them in insertion order: b, 10, 9, a is visited as 9, 10, b, a.
    std::vector<std::size_t> idx, rest;
    for (std::size_t i = 0; i < v.size(); i++) (is_array_index_key(v[i].first) ? idx : rest).push_back(i);
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      // Index keys have no leading zeros, so the shorter one is the smaller number and equal
      // lengths compare as text: 9 comes before 10, though plain text order would reverse them.
      const std::string& x = v[a].first;
      const std::string& y = v[b].first;
      return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    idx.insert(idx.end(), rest.begin(), rest.end());
    return idx;
  }
};

// Attributes given through the API: a fresh identity for every value (a
// caller's object is a new JavaScript object each call).
AttrMap attrs_from_call(const AnyObject& obj) {
  AttrMap m;
  for (const auto& [k, v] : obj) {
    m.v.emplace_back(k, v);
    m.ids.push_back(new_value_ident());
  }
  return m;
}

// A missing attribute and a null one mean the same to the callers: the formatting is off.
Any get_or_null(const AttrMap& m, std::string_view k) {
  const Any* p = m.get(k);
  return p ? *p : Any(nullptr);
}

// A null value ends the attribute, so the key is removed and not stored as null. The identity goes
// along with the value because object values are compared by it.
void update_current_attributes(AttrMap& cur, const FormatContent& f) {
  if (f.value.is_null())
    cur.erase(f.key);
  else
    cur.set(f.key, f.value, f.ident);
}

// A gap between two neighbouring items. `index` counts the undeleted content to its left, and
// `attrs` holds the formatting in force there, as far as the walk that led here has seen it.
struct TextPos {
  Item* left;
  Item* right;
  std::uint64_t index;
  AttrMap attrs;

  // Steps over one item. Undeleted content adds to `index`, an undeleted format changes `attrs`,
  // and a deleted item does neither. At the list's end it does nothing.
  void forward() {
    if (!right) return;
    if (right->kind == kFormat) {
      if (!right->deleted()) update_current_attributes(attrs, right->format());
    } else if (!right->deleted()) {
      index += right->length;
    }
    left = right;
    right = right->right;
  }
};

// Moves on by `count` units and stops as soon as they are used up, so formats and deleted items
// lying exactly at the target stay to the right of the gap. A count past the end stops at the end
// without an error.
void find_next_position(DocImpl& doc, TextPos& pos, std::uint64_t count) {
  while (pos.right && count > 0) {
    if (pos.right->kind == kFormat) {
      if (!pos.right->deleted()) update_current_attributes(pos.attrs, pos.right->format());
    } else if (!pos.right->deleted()) {
      // The target lies inside this item, so it is split first and `right` becomes the part before
      // the target. With count 3 and a length of 5, the split leaves length 3, which the next two
      // lines add and subtract, ending at count 0.
      if (count < pos.right->length) get_item_clean_start(doc, ID{pos.right->id.client, pos.right->id.clock + count});
      pos.index += pos.right->length;
      count -= pos.right->length;
    }
    pos.left = pos.right;
    pos.right = pos.right->right;
  }
}

TextPos find_position(DocImpl& doc, Branch* b, std::uint64_t index, bool use_marker) {
  if (use_marker) {
    auto m = find_marker(doc, b, index);
    if (m) {
      // The walk starts at the marker, so `attrs` gets only the formats met from there on. Calls
      // that compare given attributes with the full formatting in force pass use_marker as false
      // and walk from the list's start.
      TextPos pos{m->p->left, m->p, m->index, {}};
      find_next_position(doc, pos, index - m->index);
      return pos;
    }
  }
  TextPos pos{nullptr, b->start, 0, {}};
  find_next_position(doc, pos, index);
  return pos;
}

Item* insert_format(DocImpl& doc, Branch* b, TextPos& pos, const std::string& key, const Any& val,
                    std::uint64_t ident) {
  // A format takes one clock. Callers put the returned item in pos.right and call forward(), which
  // also brings its value into pos.attrs.
  Item* it = new_local(doc, pos.left, pos.right, b, nullptr);
  set_kind(it, kFormat, new FormatContent{key, val, ident}, 1);
  integrate_new(doc, it);
  return it;
}

// Puts back, after new or reformatted content, the values that held before it. Deleted items and
// formats that already restore the same value are passed first. With negated {bold: null} and a
// bold: null format next in the list, that format does the job and nothing is written.
void insert_negated_attributes(DocImpl& doc, Branch* b, TextPos& pos, AttrMap& negated) {
  while (pos.right) {
    Item* r = pos.right;
    bool skip = r->deleted();
    if (!skip && r->kind == kFormat) {
      const Any* n = negated.get(r->format().key);
      skip = n && equal_attrs(*n, r->format().value, negated.ident(r->format().key), r->format().ident);
    }
    if (!skip) break;
    // Dropped so that the loop below does not write it a second time. This has to come before
    // forward(), after which pos.right is another item.
    if (!r->deleted()) negated.erase(r->format().key);
    pos.forward();
  }
  for (std::size_t i = 0; i < negated.v.size(); i++) {
    // Each new format becomes pos.right and is then stepped over, so the next one lands after it
    // and pos.attrs stays true.
    pos.right = insert_format(doc, b, pos, negated.v[i].first, negated.v[i].second, negated.ids[i]);
    pos.forward();
  }
}

// Moves the gap right past deleted items and formats whose value is wanted anyway, which saves
// writing them again. It stops at the first undeleted content or at a format with a different
// value.
void minimize_attribute_changes(TextPos& pos, const AttrMap& attrs) {
  while (pos.right) {
    Item* r = pos.right;
    bool skip = r->deleted();
    if (!skip && r->kind == kFormat) {
      const FormatContent& f = r->format();
      const Any* a = attrs.get(f.key);
      // An attribute that is missing, undefined or null is compared as null, so a format that ends
      // an attribute nobody asked for is passed too.
      Any av = (a && !a->is_undefined() && !a->is_null()) ? *a : Any(nullptr);
      skip = equal_attrs(av, f.value, attrs.ident(f.key), f.ident);
    }
    if (!skip) break;
    pos.forward();
  }
}

// Writes a format for each attribute that differs from the value in force and returns the old
// values for insert_negated_attributes. With no bold in force and {bold: true} wanted, it writes
// bold: true and returns {bold: null}.
AttrMap insert_attributes(DocImpl& doc, Branch* b, TextPos& pos, const AttrMap& attrs) {
  AttrMap negated;
  for (std::size_t i : attrs.js_order()) {
    const std::string& key = attrs.v[i].first;
    const Any& val = attrs.v[i].second;
    // Copied, since forward() below changes pos.attrs and the old value is still needed in
    // `negated`.
    Any cur = get_or_null(pos.attrs, key);
    std::uint64_t cur_id = pos.attrs.ident(key);
    if (!equal_attrs(cur, val, cur_id, attrs.ids[i])) {
      negated.set(key, cur, cur_id);
      pos.right = insert_format(doc, b, pos, key, val, attrs.ids[i]);
      pos.forward();
    }
  }
  return negated;
}

// content: kString (text), kEmbed or kType.
void insert_text(DocImpl& doc, Branch* b, TextPos& pos, std::uint8_t kind, std::string_view text, const Any* embed,
                 Branch* type, AttrMap attrs) {
  // Formatting in force that the caller did not name is turned off explicitly, or the new content
  // would inherit it. Inside bold text, {italic: true} becomes {italic: true, bold: null}.
  for (const auto& [k, v] : pos.attrs.v) {
    const Any* a = attrs.get(k);
    if (!a || a->is_undefined()) attrs.set(k, Any(nullptr), 0);
  }
  // This must come before insert_attributes: the formats it passes enter pos.attrs, so they
  // compare as equal there and are not written twice.
  minimize_attribute_changes(pos, attrs);
  AttrMap negated = insert_attributes(doc, b, pos, attrs);
  Item* it = new_local(doc, pos.left, pos.right, b, nullptr);
  if (kind == kString) {
    set_string(it, text);
    it->kind = kString;
    it->flags |= kCountable;
  } else if (kind == kEmbed) {
    set_kind(it, kEmbed, new EmbedContent{*embed}, 1);
  } else {
    set_kind(it, kType, type, 1);
  }
  // The item's length has to be set by now. Characters are counted only for texts that track them,
  // which starts with the first call to offset_of_char. The index is still right for the markers,
  // because formats and deleted items passed above do not add to it.
  if (b->markers_enabled && !b->markers.empty())
    update_marker_changes(b, pos.index, static_cast<std::int64_t>(it->length),
                          b->track_chars ? static_cast<std::int64_t>(item_chars(it)) : 0);
  std::uint64_t index = pos.index;
  integrate_new(doc, it);
  pos.right = it;
  pos.index = index;
  // Counts the new item in pos.index, unless integration has left it deleted, in which case it is
  // stepped over like any other deleted item.
  pos.forward();
  insert_negated_attributes(doc, b, pos, negated);
}

// Deletes formats that have no effect between `start` and the next undeleted content: those
// overridden by a later format of the same key, and those that repeat the value in force at
// `start`. With nothing in force, bold: true followed directly by bold: null loses both, the first
// as overridden and the second as a repeat, and the result is 2. `curr` is the caller's place, and
// curr_attrs is kept right for it.
int cleanup_formatting_gap(DocImpl& doc, Item* start, Item* curr, const AttrMap& start_attrs, AttrMap& curr_attrs) {
  Item* end = start;
  std::vector<std::pair<std::string, const Item*>> end_formats;
  while (end && (!end->countable() || end->deleted())) {
    if (!end->deleted() && end->kind == kFormat) {
      bool found = false;
      // A later format of the same key replaces the earlier one, so each key ends up with the last
      // format in the gap, the one that takes effect.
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
  // Formats from `curr` on are not yet part of curr_attrs, so once `curr` is met the walk still
  // deletes but leaves curr_attrs alone.
  bool reached = false;
  while (start != end && start) {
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
        // `f` is still read after this, so the code depends on a deleted format's payload staying
        // readable here.
        delete_item(doc, start);
        cleanups++;
        if (!reached && js_strict_eq(get_or_null(curr_attrs, f.key), f.value, curr_attrs.ident(f.key), f.ident) &&
            !same_start) {
          // curr_attrs carried the value of the format just deleted, so it goes back to the value
          // at `start`; null there means the key was not set.
          if (start_val.is_null())
            curr_attrs.erase(f.key);
          else
            curr_attrs.set(f.key, start_val, start_id);
        }
      }
      // A format that survives before `curr` is in force at `curr`.
      if (!reached && !start->deleted()) update_current_attributes(curr_attrs, f);
    }
    start = start->right;
  }
  return cleanups;
}

// Deletes up to `length` units from the gap on. Formats inside the range are left standing by the
// walk and tidied afterwards by cleanup_formatting_gap.
void delete_text(DocImpl& doc, Branch* b, TextPos& pos, std::uint64_t length) {
  std::uint64_t start_length = length;
  // Both are taken before the walk: forward() changes pos.attrs, and the cleanup needs the
  // formatting and the first item as they were at the start of the range.
  AttrMap start_attrs = pos.attrs;
  Item* start = pos.right;
  // The run of deleted items ending where the walk stops (pos.forward()
  // changes nothing but the place over a deleted item, so a known run is
  // crossed in one step).
  Item* run_from = nullptr;
  Item* run_to = nullptr;
  std::uint64_t removed_chars = 0;
  while (length > 0 && pos.right) {
    Item* r = pos.right;
    // A run of deleted items remembered by an earlier deletion. It counts only while the
    // document's list epoch is the one it was stored with. Repeated deletions at one place then
    // skip the run in one step and do not visit each of its items.
    if (r == b->del_run_from && b->del_run_epoch == doc.list_epoch) {
      if (!run_from) run_from = r;
      run_to = b->del_run_to;
      pos.left = run_to;
      pos.right = run_to->right;
      continue;
    }
    if (!r->deleted() && (r->kind == kType || r->kind == kEmbed || r->kind == kString)) {
      // Cuts the item when the range ends inside it. Deleting 2 units of a 5-unit string splits it
      // after 2, so only the first part is deleted and `length` reaches 0.
      if (length < r->length) get_item_clean_start(doc, ID{r->id.client, r->id.clock + length});
      length -= r->length;
      if (b->track_chars) removed_chars += item_chars(r);
      delete_item(doc, r);
    }
    if (r->deleted()) {
      if (!run_from) run_from = r;
      run_to = r;
    } else {
      // An undeleted item, such as a format, breaks the run: a stored run must hold nothing but
      // deleted items, since it is later crossed without a look inside.
      run_from = nullptr;
    }
    pos.forward();
  }
  // A run of one item is not stored, as crossing it takes a single step anyway. The epoch is read
  // here, after the loop's own splits and deletions, so the stored run is valid for the list they
  // left.
  if (run_from && run_from != run_to) {
    b->del_run_from = run_from;
    b->del_run_to = run_to;
    b->del_run_epoch = doc.list_epoch;
  }
  // `start` is null when the deletion began at the end of the list. Texts that have not had format
  // items skip the walk.
  if (start && b->had_format_items) cleanup_formatting_gap(doc, start, pos.right, start_attrs, pos.attrs);
  // The markers move by what was really removed. Asked for 10 units with 4 left, `length` ends at
  // 6 and the change is -4. Deleted items do not add to pos.index, so it still names the start of
  // the range.
  if (b->markers_enabled && !b->markers.empty())
    update_marker_changes(b, pos.index, -static_cast<std::int64_t>(start_length - length),
                          -static_cast<std::int64_t>(removed_chars));
}

// Applies `attrs` to `length` units. Formats of the same keys inside the range are deleted, and
// `negated` follows the values that must hold again after it. Making all of "ab", bold "cd", "ef"
// bold writes one bold: true in front, deletes the two inner formats and writes bold: null at the
// end.
void format_text(DocImpl& doc, Branch* b, TextPos& pos, std::uint64_t length, const AttrMap& attrs) {
  minimize_attribute_changes(pos, attrs);
  AttrMap negated = insert_attributes(doc, b, pos, attrs);
  // After the last unit the walk goes on over deleted items and formats while something is left to
  // restore, since a format there may already do it.
  while (pos.right &&
         (length > 0 || (negated.size() > 0 && (pos.right->deleted() || pos.right->kind == kFormat)))) {
    Item* r = pos.right;
    if (!r->deleted()) {
      if (r->kind == kFormat) {
        const FormatContent& f = r->format();
        const Any* attr = attrs.get(f.key);
        if (attr && attr->is_undefined()) attr = nullptr;
        if (attr) {
          // The old format sets what the new one sets already, so it goes, and from here on the
          // new value is the one that would have held anyway: nothing needs restoring for this
          // key.
          if (equal_attrs(*attr, f.value, attrs.ident(f.key), f.ident)) {
            negated.erase(f.key);
          } else {
            // Just past the range, a format with another value belongs to what follows and stays.
            // Inside the range its value is what must hold afterwards, so it is remembered before
            // the format is deleted.
            if (length == 0) break;
            negated.set(f.key, f.value, f.ident);
          }
          delete_item(doc, r);
        } else {
          pos.attrs.set(f.key, f.value, f.ident);
        }
      } else {
        // Cuts the last item so that the formatting ends exactly after `length` units.
        if (length < r->length) get_item_clean_start(doc, ID{r->id.client, r->id.clock + length});
        length -= r->length;
      }
    }
    pos.forward();
  }
  // The range reached past the end of the text: each missing unit is filled with a newline. A
  // range of 10 with 4 units left adds 6. They go in before the old values are restored, so they
  // are formatted too.
  if (length > 0) {
    std::string nl(length, '\n');
    Item* it = new_local(doc, pos.left, pos.right, b, nullptr);
    set_string(it, nl);
    it->kind = kString;
    it->flags |= kCountable;
    integrate_new(doc, it);
    pos.right = it;
    pos.forward();
  }
  insert_negated_attributes(doc, b, pos, negated);
}

void cleanup_contextless_formatting_gap(DocImpl& doc, Item* item) {
  while (item && item->right && (item->right->deleted() || !item->right->countable())) item = item->right;
  // The walk above has reached the right end of the gap. From there it goes left, keeping the
  // first format met for each key and deleting the others, which that one overrides. No knowledge
  // of the formatting in force is needed, so of bold: true, a deleted item and bold: null only
  // bold: true is removed.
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
  // `start_attrs` is the formatting at `start` and `cur` the formatting at `end`. Both begin empty
  // at the list's first item.
  AttrMap start_attrs;
  AttrMap cur = start_attrs;
  while (end) {
    if (!end->deleted()) {
      if (end->kind == kFormat) {
        update_current_attributes(cur, end->format());
      } else {
        res += cleanup_formatting_gap(doc, start, end, start_attrs, cur);
        // Copied after the call, not before, because the call may correct `cur` when it deletes a
        // format.
        start_attrs = cur;
        start = end;
      }
    }
    end = end->right;
  }
  return res;
}

// ---- list helpers (array, XML children)

Item* list_find_insert_left(DocImpl& doc, Branch* b, std::uint64_t index) {
  // Returns the item after which to insert at `index` (> 0).
  Item* n = b->start;
  // What is left of the index once a marker has given a head start, counted from the beginning of
  // `n`.
  std::uint64_t idx = index;
  auto m = find_marker(doc, b, index);
  if (m) {
    n = m->p;
    idx -= m->index;
    // The marker's item begins exactly at the index, so the new item belongs after the one before
    // it. `n` steps back over deleted items and idx becomes the length of the item found. If that
    // is 3, the loop below sees 3 <= 3 and stops there without a split.
    if (idx == 0) {
      n = n->left;
      while (n && n->deleted()) n = n->left;
      idx += (n && n->countable() && !n->deleted()) ? n->length : 0;
    }
  }
  for (; n; n = n->right) {
    if (!n->deleted() && n->countable()) {
      // The end of an item counts as inside it, so an insertion there takes it as the left
      // neighbour uncut. Index 3 in an item of 5 splits it, and the first part is returned.
      if (idx <= n->length) {
        if (idx < n->length) get_item_clean_start(doc, ID{n->id.client, n->id.clock + idx});
        break;
      }
      idx -= n->length;
    }
  }
  return n;
}

// Inserts values / one type after `left`; returns the last new item.
Item* list_insert_after(DocImpl& doc, Branch* b, Item* left, const std::vector<Any>* values, Branch* type) {
  // Read once and kept for all the new items: each goes between the one before it and this same
  // neighbour, which preserves the order of the values. A null `left` means the head of the list.
  Item* right = left ? left->right : b->start;
  if (type) {
    Item* it = new_local(doc, left, right, b, nullptr);
    set_kind(it, kType, type, 1);
    return integrate_new(doc, it);
  }
  std::vector<Any> pack;
  // Neighbouring values share one item whose length is their number. A binary value needs an item
  // of its own, so it closes the pack first: 1, 2, a binary and 3 become three items of lengths 2,
  // 1 and 1.
  auto flush = [&]() {
    if (pack.empty()) return;
    Item* it = new_local(doc, left, right, b, nullptr);
    // The size is taken before the pack is moved into the content.
    auto n = pack.size();
    set_kind(it, kAny, new AnyContent{std::move(pack), {}}, n);
    pack.clear();
    left = integrate_new(doc, it);
  };
  for (const Any& v : *values) {
    if (v.kind() == Any::Kind::Binary) {
      flush();
      Item* it = new_local(doc, left, right, b, nullptr);
      set_kind(it, kBinary, new BinaryContent{v.as_binary()}, 1);
      left = integrate_new(doc, it);
    } else {
      pack.push_back(v);
    }
  }
  flush();
  return left;
}

Result<void> list_insert(DocImpl& doc, Branch* b, std::uint64_t index, const std::vector<Any>* values, Branch* type) {
  // `type` belongs to this function from the call on, and is freed here because no item will hold
  // it. After an error the caller must not use its pointer.
  if (index > b->length) {
    delete type;
    return make_error(ErrorCode::IndexOutOfRange, "Length exceeded!");
  }
  LocalOp lo(doc);
  std::uint64_t count = type ? 1 : values->size();
  if (index == 0) {
    if (!b->markers.empty()) update_marker_changes(b, 0, static_cast<std::int64_t>(count), static_cast<std::int64_t>(count));
    list_insert_after(doc, b, nullptr, values, type);
    return {};
  }
  // The lookup works with the markers' old indexes, so it must run before they are shifted for the
  // new values.
  Item* n = list_find_insert_left(doc, b, index);
  if (!b->markers.empty())
    update_marker_changes(b, index, static_cast<std::int64_t>(count), static_cast<std::int64_t>(count));
  list_insert_after(doc, b, n, values, type);
  return {};
}

Result<void> list_delete(DocImpl& doc, Branch* b, std::uint64_t index, std::uint64_t length) {
  // This is tested before the range, so deleting nothing succeeds at whatever index is given.
  if (length == 0) return {};
  if (index + length > b->length) return make_error(ErrorCode::IndexOutOfRange, "Length exceeded!");
  LocalOp lo(doc);
  // Both are counted down below, and the marker update at the end needs the original values.
  std::uint64_t start_index = index, start_length = length;
  Item* n = b->start;
  auto m = find_marker(doc, b, index);
  if (m) {
    n = m->p;
    index -= m->index;
  }
  for (; n && index > 0; n = n->right) {
    if (!n->deleted() && n->countable()) {
      // When the range starts inside an item, the item is split there and the loop steps on to the
      // second part. Index 2 in an item of 5 leaves 2 units untouched and goes on with the other
      // 3.
      if (index < n->length) get_item_clean_start(doc, ID{n->id.client, n->id.clock + index});
      index -= std::min(index, n->length);
    }
  }
  while (length > 0 && n) {
    if (!n->deleted()) {
      // Cuts the item the range ends in, so that the rest of it survives.
      if (length < n->length) get_item_clean_start(doc, ID{n->id.client, n->id.clock + length});
      delete_item(doc, n);
      length -= std::min(length, n->length);
    }
    n = n->right;
  }
  if (!b->markers.empty())
    update_marker_changes(b, start_index, -static_cast<std::int64_t>(start_length) + static_cast<std::int64_t>(length),
                          -static_cast<std::int64_t>(start_length) + static_cast<std::int64_t>(length));
  return {};
}

void map_set_content(DocImpl& doc, Branch* b, std::string_view key, std::uint8_t kind, void* payload) {
  LocalOp lo(doc);
  // The item keeps this pointer as its key, so it has to be the branch's own copy of the string
  // and not the caller's view.
  const std::string* k = b->map_key(std::string(key));
  // The item being replaced, or null for a new key. The lookup creates a null entry for a new key,
  // and the map readers below test for null as well as for deletion.
  Item* left = b->map[*k];
  Item* it = new_local(doc, left, nullptr, b, k);
  set_kind(it, kind, payload, 1);
  integrate_new(doc, it);
}

// The branch belongs to no item yet. The caller has to put it into one, or leave it to
// list_insert, which frees it on an index error.
Branch* new_type(DocImpl& doc, TypeKind k, std::string_view name = {}) {
  Branch* b = doc.new_branch(k);
  b->name = std::string(name);
  return b;
}

// Declared ahead because the two call each other: a child type is turned into a string the same
// way as its parent.
std::string type_to_string(const Txn& txn, const Branch* b);

std::string value_to_js_string(const Txn& txn, const Value& v) {
  if (v.kind == Value::Kind::Type) return type_to_string(txn, v.type.branch());
  if (v.kind == Value::Kind::Doc) return "[object Object]";
  return js_string_of(v.any);
}

}  // namespace

// ------------------------------------------------------------------ TypeRef

TypeKind TypeRef::kind() const { return b_ ? b_->kind : TypeKind::Undefined; }
// A nested type answers with its item's id, a dead one with the id saved for it. A root type has
// no item and so no id.
std::optional<ID> TypeRef::item_id() const {
  if (!b_) return std::nullopt;
  if (b_->item) return b_->item->id;
  if (b_->dead) return b_->dead_id;
  return std::nullopt;
}
std::optional<std::string> TypeRef::root_name() const {
  if (!b_ || !b_->root_name) return std::nullopt;
  return *b_->root_name;
}
// A type counts as deleted when its own item or that of a type around it is, so the walk goes up
// to the root. An empty handle, a dead type and an item without a parent count as deleted too.
bool TypeRef::deleted() const {
  if (!b_) return true;
  if (b_->dead) return true;
  for (const Branch* p = b_; p && p->item; p = p->item->parent) {
    if (p->item->deleted()) return true;
    if (!p->item->parent) return true;
  }
  return false;
}

// A handle of the wrong kind comes back empty, and most operations on an empty handle return
// nothing or do nothing. Kinds overlap: XML text also serves as text, an XML hook as a map and an
// XML element as a fragment.
TextRef TypeRef::as_text() const { return TextRef(kind() == TypeKind::Text || kind() == TypeKind::XmlText ? b_ : nullptr); }
MapRef TypeRef::as_map() const { return MapRef(kind() == TypeKind::Map || kind() == TypeKind::XmlHook ? b_ : nullptr); }
ArrayRef TypeRef::as_array() const { return ArrayRef(kind() == TypeKind::Array ? b_ : nullptr); }
XmlElementRef TypeRef::as_xml_element() const { return XmlElementRef(kind() == TypeKind::XmlElement ? b_ : nullptr); }
XmlFragmentRef TypeRef::as_xml_fragment() const {
  return XmlFragmentRef(kind() == TypeKind::XmlFragment || kind() == TypeKind::XmlElement ? b_ : nullptr);
}
XmlTextRef TypeRef::as_xml_text() const { return XmlTextRef(kind() == TypeKind::XmlText ? b_ : nullptr); }
XmlHookRef TypeRef::as_xml_hook() const { return XmlHookRef(kind() == TypeKind::XmlHook ? b_ : nullptr); }

namespace {
Any map_to_json(const Txn& txn, const Branch* b) {
  AnyObject obj;
  for (const std::string* k : b->map_order) {
    auto it = b->map.find(*k);
    if (it == b->map.end() || !it->second || it->second->deleted()) continue;
    const Item* item = it->second;
    // An item under a key may hold several values; the last one is the key's value.
    Value v = content_value(item, static_cast<std::size_t>(content_len(item) - 1));
    object_set(obj, *k, v.to_json(txn));
  }
  // Keys were gathered in the branch's own order, so they are put in JavaScript's order before the
  // object is returned.
  js_normalize_keys(obj);
  return Any(std::move(obj));
}

std::string text_to_string(const Branch* b) {
  // Sized first: a long text would otherwise be copied at every growth.
  std::size_t bytes = 0;
  for (const Item* n = b->start; n; n = n->right)
    if (!n->deleted() && n->countable() && n->kind == kString) bytes += n->str_bytes;
  std::string s;
  s.reserve(bytes);
  for (const Item* n = b->start; n; n = n->right)
    if (!n->deleted() && n->countable() && n->kind == kString) s.append(n->str());
  return s;
}

std::string xml_children_string(const Txn& txn, const Branch* b) {
  std::string s;
  for (const Item* n = b->start; n; n = n->right) {
    if (!is_live(n)) continue;
    for (std::size_t i = 0; i < content_len(n); i++) s += value_to_js_string(txn, content_value(n, i));
  }
  return s;
}

// Keys come in the branch's own order; element_to_string sorts them for itself.
AnyObject map_attrs(const Branch* b) {
  AnyObject obj;
  for (const std::string* k : b->map_order) {
    auto it = b->map.find(*k);
    if (it == b->map.end() || !it->second || it->second->deleted()) continue;
    const Item* item = it->second;
    Value v = content_value(item, static_cast<std::size_t>(content_len(item) - 1));
    object_set(obj, *k, v.any);
  }
  return obj;
}

std::string element_to_string(const Txn& txn, const Branch* b) {
  AnyObject attrs = map_attrs(b);
  std::vector<std::string> keys;
  for (const auto& [k, v] : attrs) keys.push_back(k);
  // Sorted by name, so the string does not depend on the order in which the attributes were set.
  std::sort(keys.begin(), keys.end(), js_less);
  std::string a;
  for (std::size_t i = 0; i < keys.size(); i++) {
    if (i) a.push_back(' ');
    const Any* v = nullptr;
    for (const auto& kv : attrs)
      if (kv.first == keys[i]) v = &kv.second;
    a += keys[i] + "=\"" + js_string_of(*v) + "\"";
  }
  std::string name = ascii_lower(b->name);
  return "<" + name + (a.empty() ? "" : " " + a) + ">" + xml_children_string(txn, b) + "</" + name + ">";
}

// Joins strings with nothing but deleted items between them into one insert and closes it at each
// format, embed or type. "ab", a deleted item, "cd", bold: true and "ef" give "abcd" without
// attributes and "ef" with bold.
std::vector<DeltaInsert> text_delta(const Branch* b) {
  std::vector<DeltaInsert> ops;
  AttrMap cur;
  std::string str;
  auto pack = [&]() {
    if (str.empty()) return;
    DeltaInsert d;
    d.insert.any = Any(std::move(str));
    d.attributes = cur.v;
    ops.push_back(std::move(d));
    str.clear();
  };
  for (const Item* n = b->start; n; n = n->right) {
    if (n->deleted()) continue;
    switch (n->kind) {
      case kString: str.append(n->str()); break;
      case kType:
      case kEmbed: {
        pack();
        DeltaInsert d;
        d.insert = content_value(n, 0);
        d.attributes = cur.v;
        ops.push_back(std::move(d));
        break;
      }
      case kFormat:
        // The text so far is closed before `cur` changes, or it would get the new formatting. A
        // format that changes nothing also ends the insert.
        pack();
        update_current_attributes(cur, n->format());
        break;
      default: break;
    }
  }
  pack();
  return ops;
}

std::string xml_text_to_string(const Txn& txn, const Branch* b) {
  std::string out;
  for (const auto& d : text_delta(b)) {
    struct Node {
      std::string name;
      std::vector<std::pair<std::string, std::string>> attrs;
    };
    // Each attribute of a piece becomes one element around it, and the members of its value become
    // that element's attributes. A value such as true or a number gives an element without
    // attributes.
    std::vector<Node> nodes;
    for (const auto& [kp, vp] : js_key_order(d.attributes)) {
      Node node{*kp, {}};
      const Any& v = *vp;
      if (v.kind() == Any::Kind::Object) {
        for (const auto& [ak, av] : js_key_order(v.as_object())) node.attrs.emplace_back(*ak, js_string_of(*av));
      } else if (v.kind() == Any::Kind::Array) {
        const auto& arr = v.as_array();
        for (std::size_t i = 0; i < arr.size(); i++) node.attrs.emplace_back(std::to_string(i), js_string_of(arr[i]));
      } else if (v.kind() == Any::Kind::String) {
        // for...in over a string lists its UTF-16 indices.
        const std::string& s = v.as_string();
        std::size_t i = 0, u = 0;
        while (i < s.size()) {
          std::size_t n = utf8_seq_len(static_cast<unsigned char>(s[i]));
          // A four-byte character is two UTF-16 units, each of them half a surrogate pair, which
          // UTF-8 cannot hold alone. Each half therefore takes an index of its own with the
          // replacement character as its value: a letter followed by an emoji fills the indexes 0,
          // 1 and 2.
          if (n == 4) {
            node.attrs.emplace_back(std::to_string(u++), "\xEF\xBF\xBD");
            node.attrs.emplace_back(std::to_string(u++), "\xEF\xBF\xBD");
          } else {
            node.attrs.emplace_back(std::to_string(u++), s.substr(i, n));
          }
          i += n;
        }
      }
      // Names compare as strings, so index 10 comes before index 2.
      std::stable_sort(node.attrs.begin(), node.attrs.end(), [](auto& a, auto& b) { return js_less(a.first, b.first); });
      nodes.push_back(std::move(node));
    }
    // A fixed order by name decides the nesting, whatever order the formats were applied in. The
    // closing loop runs backwards so that the element opened last is closed first.
    std::stable_sort(nodes.begin(), nodes.end(), [](auto& a, auto& b) { return js_less(a.name, b.name); });
    for (const auto& n : nodes) {
      out += "<" + n.name;
      for (const auto& [k, v] : n.attrs) out += " " + k + "=\"" + v + "\"";
      out += ">";
    }
    out += value_to_js_string(txn, d.insert);
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) out += "</" + it->name + ">";
  }
  return out;
}

std::string type_to_string(const Txn& txn, const Branch* b) {
  switch (b->kind) {
    case TypeKind::Text: return text_to_string(b);
    case TypeKind::XmlText: return xml_text_to_string(txn, b);
    case TypeKind::XmlElement: return element_to_string(txn, b);
    case TypeKind::XmlFragment: return xml_children_string(txn, b);
    default: return "[object Object]";
  }
}
}  // namespace

// Containers convert their values through Value::to_json, which comes back here for nested types.
// The XML kinds give their string form.
Any TypeRef::to_json(const Txn& txn) const {
  if (!b_) return Any();
  switch (b_->kind) {
    case TypeKind::Undefined: return Any();
    case TypeKind::Text: return Any(text_to_string(b_));
    case TypeKind::Map:
    case TypeKind::XmlHook: return map_to_json(txn, b_);
    case TypeKind::Array: {
      AnyArray arr;
      for (const Item* n = b_->start; n; n = n->right) {
        if (!is_live(n)) continue;
        for (std::size_t i = 0; i < content_len(n); i++) arr.push_back(content_value(n, i).to_json(txn));
      }
      return Any(std::move(arr));
    }
    case TypeKind::XmlElement:
    case TypeKind::XmlFragment:
    case TypeKind::XmlText: return Any(type_to_string(txn, b_));
  }
  return Any();
}

Any Value::to_json(const Txn& txn) const {
  switch (kind) {
    case Kind::Any: return any;
    case Kind::Type: return type.to_json(txn);
    case Kind::Doc: return Any(AnyObject{});
  }
  return Any();
}

// ------------------------------------------------------------------ SeqRef

std::uint32_t SeqRef::length(const Txn&) const { return b_ ? static_cast<std::uint32_t>(b_->length) : 0; }

// Deleted items are reported too, marked as such. The text is a view of the item's own bytes, so a
// callback that wants to keep it must copy it.
void SeqRef::for_each_item(const Txn&, const std::function<void(const ItemView&)>& f) const {
  if (!b_) return;
  for (const Item* n = b_->start; n; n = n->right)
    f(ItemView{n->id, static_cast<std::uint32_t>(n->length), n->deleted(), n->countable(),
               n->kind == kString ? n->str() : std::string_view{}});
}

// ------------------------------------------------------------------ TextRef

std::string TextRef::to_string(const Txn&) const { return b_ ? text_to_string(b_) : std::string(); }

namespace {
// UTF-16 units of the first `chars` characters of valid UTF-8.
std::uint64_t units_of_chars(std::string_view s, std::uint64_t chars) {
  // The first byte of a character tells its length, which is why the text must be valid UTF-8. A
  // two-byte letter and a four-byte emoji are 2 characters, 6 bytes and 1 + 2 = 3 units. A count
  // past the end stops at the end.
  std::uint64_t units = 0;
  std::size_t i = 0;
  for (; chars > 0 && i < s.size(); --chars) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}
}  // namespace

std::optional<std::uint32_t> TextRef::offset_of_char(const Txn&, std::uint64_t chars) const {
  if (!b_) return chars == 0 ? std::optional<std::uint32_t>(0) : std::nullopt;
  Branch* b = b_;
  // Readers under the caller's shared lock may move markers too.
  std::lock_guard<std::mutex> lock(b->doc->marker_mutex);
  // From here on edits pass on how many characters they add or remove, so markers can carry
  // character counts for later calls.
  b->track_chars = true;
  const Marker* from = nullptr;
  // Looks for the marker nearest to the target in characters, on either side of it. Markers whose
  // count is unknown cannot be used, and without a usable one the walk starts at the list's head.
  std::uint64_t best = ~std::uint64_t(0);
  for (const Marker& m : b->markers) {
    if (m.chars == kUnknownChars) continue;
    const std::uint64_t d = m.chars > chars ? m.chars - chars : chars - m.chars;
    if (d < best) {
      best = d;
      from = &m;
    }
  }
  Item* p = b->start;
  std::uint64_t index = 0, count = 0;
  if (from) {
    p = from->p;
    index = from->index;
    count = from->chars;
    // `index` and `count` describe the beginning of `p`. A marker past the target is walked back,
    // taking off each undeleted item on the way, until the target is no longer before `p`.
    while (count > chars && p->left) {
      p = p->left;
      if (is_live(p)) {
        index -= p->length;
        count -= item_chars(p);
      }
    }
  }
  for (; p; p = p->right) {
    // The flag spares a search through the markers at every item that has none.
    if (p->marked) {
      // Passing a marker whose count a change left unknown: the walk knows it.
      for (Marker& m : b->markers)
        if (m.p == p && m.chars == kUnknownChars && m.index == index) m.chars = count;
    }
    if (!is_live(p)) continue;
    const std::uint64_t k = item_chars(p);
    // The target is inside this item. With 10 characters before it and 5 in it, character 12 is 2
    // characters in. Those equal 2 units in an ASCII string; in others the bytes before the target
    // are read to count units.
    if (chars < count + k) {
      const std::uint64_t within =
          p->kind == kString && !(p->flags & kAscii) ? units_of_chars(p->str(), chars - count) : chars - count;
      return static_cast<std::uint32_t>(index + within);
    }
    index += p->length;
    count += k;
  }
  // The position just after the last character is valid and gives the text's full length. Anything
  // beyond it has no offset.
  if (count == chars) return static_cast<std::uint32_t>(index);
  return std::nullopt;
}

// Visits the whole list on each call; markers are not used.
std::uint64_t TextRef::char_length(const Txn&) const {
  std::uint64_t n = 0;
  if (b_)
    for (const Item* p = b_->start; p; p = p->right)
      if (is_live(p)) n += item_chars(p);
  return n;
}

void TextRef::for_each_run(const Txn&,
                           const std::function<bool(std::string_view text, std::uint64_t units)>& f) const {
  if (!b_) return;
  for (const Item* p = b_->start; p; p = p->right) {
    // Content other than strings is passed on as an empty text with its length, so that a caller
    // adding up units stays in step with the text's indexes.
    if (!is_live(p) || p->kind == kFormat) continue;
    if (!f(p->kind == kString ? p->str() : std::string_view(), p->length)) return;
  }
}

void TextRef::insert(WriteTxn& txn, std::uint32_t index, std::string_view text) {
  if (!b_ || text.empty() || b_->dead) return;
  DocImpl& d = impl_of(txn);
  LocalOp lo(d);
  // Bytes that are not valid UTF-8 are replaced before they are stored, since units_of_chars later
  // depends on valid text.
  std::string s = valid_utf8(text) ? std::string(text) : sanitize_utf8(text);
  TextPos pos = find_position(d, b_, index, true);
  // Giving the text the formatting found at the gap means no format has to be written to turn any
  // of it off.
  AttrMap attrs = pos.attrs;  // the formatting in force, values shared
  insert_text(d, b_, pos, kString, s, nullptr, nullptr, std::move(attrs));
}

void TextRef::insert(WriteTxn& txn, std::uint32_t index, std::string_view text, const Attrs& attrs) {
  if (!b_ || text.empty() || b_->dead) return;
  DocImpl& d = impl_of(txn);
  LocalOp lo(d);
  std::string s = valid_utf8(text) ? std::string(text) : sanitize_utf8(text);
  // The whole formatting in force is needed, to turn off what the caller did not name, so the walk
  // starts at the head of the list and not at a marker.
  TextPos pos = find_position(d, b_, index, false);
  insert_text(d, b_, pos, kString, s, nullptr, nullptr, attrs_from_call(attrs));
}

void TextRef::insert_embed(WriteTxn& txn, std::uint32_t index, const Any& embed, const Attrs& attrs) {
  if (!b_ || b_->dead) return;
  DocImpl& d = impl_of(txn);
  LocalOp lo(d);
  // Without attributes a marker may be used. Unlike a plain text insertion, the embed does not
  // take over the formatting found at the gap: insert_text turns it off around it.
  TextPos pos = find_position(d, b_, index, attrs.empty());
  insert_text(d, b_, pos, kEmbed, {}, &embed, nullptr, attrs_from_call(attrs));
}

// A range that reaches past the end removes what there is and reports no error, unlike the array's
// remove_range.
void TextRef::remove_range(WriteTxn& txn, std::uint32_t index, std::uint32_t len) {
  if (!b_ || len == 0 || b_->dead) return;
  DocImpl& d = impl_of(txn);
  LocalOp lo(d);
  TextPos pos = find_position(d, b_, index, true);
  delete_text(d, b_, pos, len);
}

void TextRef::format(WriteTxn& txn, std::uint32_t index, std::uint32_t len, const Attrs& attrs) {
  if (!b_ || len == 0 || b_->dead) return;
  DocImpl& d = impl_of(txn);
  LocalOp lo(d);
  TextPos pos = find_position(d, b_, index, false);
  // Nothing follows the index, so nothing is formatted. The newline padding in format_text thus
  // needs a range that starts before the end of the list.
  if (!pos.right) return;
  format_text(d, b_, pos, len, attrs_from_call(attrs));
}

std::vector<DeltaInsert> TextRef::to_delta(const Txn&) const { return b_ ? text_delta(b_) : std::vector<DeltaInsert>{}; }

void TextRef::set_attribute(WriteTxn& txn, std::string_view name, const Any& value) {
  if (!b_ || b_->dead) return;
  std::uint8_t kind;
  void* payload;
  any_payload(value, kind, payload);
  map_set_content(impl_of(txn), b_, name, kind, payload);
}
void TextRef::remove_attribute(WriteTxn& txn, std::string_view name) {
  if (!b_) return;
  Item* it = b_->map_get(name);
  if (it) {
    LocalOp lo(impl_of(txn));
    delete_item(impl_of(txn), it);
  }
}
std::optional<Any> TextRef::get_attribute(const Txn&, std::string_view name) const {
  if (!b_) return std::nullopt;
  const Item* it = b_->map_get(name);
  if (!it || it->deleted()) return std::nullopt;
  return content_value(it, static_cast<std::size_t>(content_len(it) - 1)).any;
}
AnyObject TextRef::attributes(const Txn&) const { return b_ ? map_attrs(b_) : AnyObject{}; }

std::string XmlTextRef::to_string(const Txn& txn) const { return b_ ? xml_text_to_string(txn, b_) : std::string(); }

// ------------------------------------------------------------------ MapRef

std::optional<Value> MapRef::get(const Txn&, std::string_view key) const {
  if (!b_) return std::nullopt;
  const Item* it = b_->map_get(key);
  if (!it || it->deleted()) return std::nullopt;
  return content_value(it, static_cast<std::size_t>(content_len(it) - 1));
}
bool MapRef::contains(const Txn&, std::string_view key) const {
  if (!b_) return false;
  const Item* it = b_->map_get(key);
  return it && !it->deleted();
}
// Counted one by one, because the map keeps entries for keys whose items are deleted.
std::size_t MapRef::size(const Txn&) const {
  if (!b_) return 0;
  std::size_t n = 0;
  for (const auto& [k, it] : b_->map)
    if (it && !it->deleted()) n++;
  return n;
}
std::vector<std::pair<std::string, Value>> MapRef::entries(const Txn&) const {
  std::vector<std::pair<std::string, Value>> out;
  if (!b_) return out;
  for (const std::string* k : b_->map_order) {
    const Item* it = b_->map.at(*k);
    if (!it || it->deleted()) continue;
    out.emplace_back(*k, content_value(it, static_cast<std::size_t>(content_len(it) - 1)));
  }
  return out;
}
void MapRef::set(WriteTxn& txn, std::string_view key, const Any& value) {
  if (!b_ || b_->dead) return;
  std::uint8_t kind;
  void* payload;
  any_payload(value, kind, payload);
  map_set_content(impl_of(txn), b_, key, kind, payload);
}
namespace {
template <class R>
R map_insert_type(WriteTxn& txn, Branch* b, std::string_view key, TypeKind k, std::string_view name = {}) {
  // Checked before the new branch is made, so a refused call leaves nothing to free and returns an
  // empty handle.
  if (!b || b->dead) return R();
  DocImpl& d = impl_of(txn);
  Branch* nb = new_type(d, k, name);
  map_set_content(d, b, key, kType, nb);
  return R(nb);
}
}  // namespace
TextRef MapRef::insert_text(WriteTxn& txn, std::string_view key) {
  return map_insert_type<TextRef>(txn, b_, key, TypeKind::Text);
}
MapRef MapRef::insert_map(WriteTxn& txn, std::string_view key) {
  return map_insert_type<MapRef>(txn, b_, key, TypeKind::Map);
}
ArrayRef MapRef::insert_array(WriteTxn& txn, std::string_view key) {
  return map_insert_type<ArrayRef>(txn, b_, key, TypeKind::Array);
}
XmlElementRef MapRef::insert_xml_element(WriteTxn& txn, std::string_view key, std::string_view name) {
  return map_insert_type<XmlElementRef>(txn, b_, key, TypeKind::XmlElement, name);
}
XmlFragmentRef MapRef::insert_xml_fragment(WriteTxn& txn, std::string_view key) {
  return map_insert_type<XmlFragmentRef>(txn, b_, key, TypeKind::XmlFragment);
}
XmlTextRef MapRef::insert_xml_text(WriteTxn& txn, std::string_view key) {
  return map_insert_type<XmlTextRef>(txn, b_, key, TypeKind::XmlText);
}
void MapRef::remove(WriteTxn& txn, std::string_view key) {
  if (!b_) return;
  Item* it = b_->map_get(key);
  if (it) {
    LocalOp lo(impl_of(txn));
    delete_item(impl_of(txn), it);
  }
}
// Needs a handle that is not empty.
const std::string& XmlHookRef::hook_name() const { return b_->name; }

// ------------------------------------------------------------------ ArrayRef / XML children

namespace {
// A read: it moves the search markers as Yjs's get does (they are only an
// index), under the marker mutex since other readers may do the same.
std::optional<Value> list_get(DocImpl& d, Branch* b, std::uint64_t index) {
  if (!b || index >= b->length) return std::nullopt;
  Item* n = b->start;
  std::optional<MarkerHit> m;
  if (b->markers_enabled) {
    // The lock covers the marker lookup alone. The hit is a copy, so the walk below can use it
    // after the lock is released.
    std::lock_guard<std::mutex> lock(d.marker_mutex);
    m = find_marker(d, b, index);
  }
  if (m) {
    n = m->p;
    index -= m->index;
  }
  for (; n; n = n->right) {
    if (!n->deleted() && n->countable()) {
      // `index` is counted from the beginning of `n`, so here it is also the value's place inside
      // the item.
      if (index < n->length) return content_value(n, static_cast<std::size_t>(index));
      index -= n->length;
    }
  }
  return std::nullopt;
}
std::vector<Value> list_values(const Branch* b) {
  std::vector<Value> out;
  if (!b) return out;
  for (const Item* n = b->start; n; n = n->right) {
    if (!is_live(n)) continue;
    for (std::size_t i = 0; i < content_len(n); i++) out.push_back(content_value(n, i));
  }
  return out;
}
template <class R>
Result<R> list_insert_type(WriteTxn& txn, Branch* b, std::uint32_t index, TypeKind k, std::string_view name = {}) {
  if (!b || b->dead) return make_error(ErrorCode::InvalidArgument, "invalid type");
  DocImpl& d = impl_of(txn);
  Branch* nb = new_type(d, k, name);
  auto r = list_insert(d, b, index, nullptr, nb);
  // list_insert has already freed the branch, so only the error is passed on.
  if (!r) return r.error();
  return R(nb);
}
}  // namespace

std::optional<Value> ArrayRef::get(const Txn& txn, std::uint32_t index) const {
  return list_get(txn.doc().impl(), b_, index);
}
std::vector<Value> ArrayRef::to_vector(const Txn&) const { return list_values(b_); }
Result<void> ArrayRef::insert(WriteTxn& txn, std::uint32_t index, const std::vector<Any>& values) {
  if (!b_ || b_->dead) return make_error(ErrorCode::InvalidArgument, "invalid type");
  // Returns before list_insert tests the index, so inserting nothing succeeds even past the end.
  if (values.empty()) return {};
  return list_insert(impl_of(txn), b_, index, &values, nullptr);
}
void ArrayRef::push(WriteTxn& txn, const std::vector<Any>& values) {
  if (!b_ || b_->dead || values.empty()) return;
  DocImpl& d = impl_of(txn);
  LocalOp lo(d);
  // Starts from the marker furthest along to shorten the walk, then goes on to the very last item,
  // deleted or not, so that the new values have no right neighbour. No existing value moves, so
  // the markers need no update.
  Item* n = nullptr;
  std::uint64_t best = 0;
  for (auto& m : b_->markers)
    if (m.index > best) {
      best = m.index;
      n = m.p;
    }
  if (!n) n = b_->start;
  if (n)
    while (n->right) n = n->right;
  list_insert_after(d, b_, n, &values, nullptr);
}
Result<TextRef> ArrayRef::insert_text(WriteTxn& txn, std::uint32_t index) {
  return list_insert_type<TextRef>(txn, b_, index, TypeKind::Text);
}
Result<MapRef> ArrayRef::insert_map(WriteTxn& txn, std::uint32_t index) {
  return list_insert_type<MapRef>(txn, b_, index, TypeKind::Map);
}
Result<ArrayRef> ArrayRef::insert_array(WriteTxn& txn, std::uint32_t index) {
  return list_insert_type<ArrayRef>(txn, b_, index, TypeKind::Array);
}
Result<XmlElementRef> ArrayRef::insert_xml_element(WriteTxn& txn, std::uint32_t index, std::string_view name) {
  return list_insert_type<XmlElementRef>(txn, b_, index, TypeKind::XmlElement, name);
}
Result<XmlFragmentRef> ArrayRef::insert_xml_fragment(WriteTxn& txn, std::uint32_t index) {
  return list_insert_type<XmlFragmentRef>(txn, b_, index, TypeKind::XmlFragment);
}
Result<XmlTextRef> ArrayRef::insert_xml_text(WriteTxn& txn, std::uint32_t index) {
  return list_insert_type<XmlTextRef>(txn, b_, index, TypeKind::XmlText);
}
Result<void> ArrayRef::remove_range(WriteTxn& txn, std::uint32_t index, std::uint32_t len) {
  if (!b_ || b_->dead) return make_error(ErrorCode::InvalidArgument, "invalid type");
  return list_delete(impl_of(txn), b_, index, len);
}

std::optional<Value> XmlFragmentRef::get(const Txn& txn, std::uint32_t index) const {
  return list_get(txn.doc().impl(), b_, index);
}
// Returns the nested types only; plain values among the children are left out.
std::vector<TypeRef> XmlFragmentRef::children(const Txn&) const {
  std::vector<TypeRef> out;
  for (const auto& v : list_values(b_))
    if (v.kind == Value::Kind::Type) out.push_back(v.type);
  return out;
}
Result<XmlElementRef> XmlFragmentRef::insert_element(WriteTxn& txn, std::uint32_t index, std::string_view name) {
  return list_insert_type<XmlElementRef>(txn, b_, index, TypeKind::XmlElement, name);
}
Result<XmlTextRef> XmlFragmentRef::insert_text(WriteTxn& txn, std::uint32_t index) {
  return list_insert_type<XmlTextRef>(txn, b_, index, TypeKind::XmlText);
}
Result<void> XmlFragmentRef::remove_range(WriteTxn& txn, std::uint32_t index, std::uint32_t len) {
  if (!b_ || b_->dead) return make_error(ErrorCode::InvalidArgument, "invalid type");
  return list_delete(impl_of(txn), b_, index, len);
}
// Goes by the branch's kind, because a fragment handle may stand for an element, whose string
// includes its own tag and attributes.
std::string XmlFragmentRef::to_string(const Txn& txn) const { return b_ ? type_to_string(txn, b_) : std::string(); }

// Needs a handle that is not empty.
const std::string& XmlElementRef::name() const { return b_->name; }
void XmlElementRef::set_attribute(WriteTxn& txn, std::string_view name, const Any& value) {
  if (!b_ || b_->dead) return;
  std::uint8_t kind;
  void* payload;
  any_payload(value, kind, payload);
  map_set_content(impl_of(txn), b_, name, kind, payload);
}
void XmlElementRef::remove_attribute(WriteTxn& txn, std::string_view name) {
  if (!b_) return;
  Item* it = b_->map_get(name);
  if (it) {
    LocalOp lo(impl_of(txn));
    delete_item(impl_of(txn), it);
  }
}
std::optional<Any> XmlElementRef::get_attribute(const Txn&, std::string_view name) const {
  if (!b_) return std::nullopt;
  const Item* it = b_->map_get(name);
  if (!it || it->deleted()) return std::nullopt;
  return content_value(it, static_cast<std::size_t>(content_len(it) - 1)).any;
}
AnyObject XmlElementRef::attributes(const Txn&) const { return b_ ? map_attrs(b_) : AnyObject{}; }
std::string XmlElementRef::to_string(const Txn& txn) const { return b_ ? element_to_string(txn, b_) : std::string(); }

// ------------------------------------------------------------------ formatting cleanup

namespace internal {

void cleanup_ytext_after_transaction(DocImpl& doc, TxnState& t) {
  // Texts that get a whole pass at the end, each entered once. A text where only content was
  // deleted gets the cheaper cleanup of the gap around each deletion.
  std::vector<Branch*> need_full;
  auto has = [&](Branch* b) { return std::find(need_full.begin(), need_full.end(), b) != need_full.end(); };
  auto after = doc.state_map();
  for (const auto& [client, after_clock] : after) {
    auto bi = t.before_state.find(client);
    Clock clock = bi == t.before_state.end() ? 0 : bi->second;
    if (after_clock == clock) continue;
    StructList& structs = doc.clients.at(client);
    for (std::size_t i = structs.find(clock); i < structs.size(); i++) {
      Item* it = structs[i];
      if (!it->deleted() && it->kind == kFormat && it->parent && !has(it->parent)) need_full.push_back(it->parent);
    }
  }
  // commit_txn has begun the follow-up transaction before this call; `t` is the finished one and
  // is only read.
  LocalOp lo(doc);
  for (ClientId client : t.ds.order) {
    const auto& ranges = t.ds.clients.at(client);
    auto ci = doc.clients.find(client);
    if (ci == doc.clients.end()) continue;
    StructList& structs = ci->second;
    Clock state = structs.state();
    for (auto [clock, len] : ranges) {
      // commit_txn has sorted the ranges, so once one begins at or past the client's state, the
      // rest do too.
      if (clock >= state) break;
      Clock end = clock + len;
      std::size_t i = structs.find(clock);
      // The range may begin inside a struct, which is then split so that the loop starts exactly
      // at the range. For a range of 4 from clock 10 and an item of 10 from clock 8, this cuts
      // after 2 units, and the loop below cuts the second part after 4, leaving clocks 10 to 13.
      // Collected structs are not split.
      if (structs[i]->id.clock < clock && !structs[i]->is_gc()) {
        structs.insert(i + 1, split_item(doc, structs[i], clock - structs[i]->id.clock));
        i++;
      }
      for (; i < structs.size() && structs[i]->id.clock < end; i++) {
        Item* it = structs[i];
        if (end < it->id.clock + it->length && !it->is_gc())
          structs.insert(i + 1, split_item(doc, it, end - it->id.clock));
        // Collected structs and unformatted texts have nothing to tidy, and a text already listed
        // is left to its whole pass.
        if (it->is_gc() || !it->parent || !it->parent->has_formatting || has(it->parent)) continue;
        if (it->kind == kFormat)
          need_full.push_back(it->parent);
        else
          cleanup_contextless_formatting_gap(doc, it);
      }
    }
  }
  // Runs last, when the list is complete and the splitting above is done.
  for (Branch* b : need_full) cleanup_ytext_formatting(doc, b);
}

}  // namespace internal
}  // namespace ycrdt
