// Text (and the text side of XML text): the delta model of strings, embeds
// and formatting items; finding a position with the formatting in force
// there; inserting, deleting and formatting as Yjs does (negating
// attributes after an insertion, minimising format items); character
// lookups; and the string and delta forms. The cleanups of redundant
// format items are in text_cleanup.cpp.
#include <algorithm>
#include <mutex>

#include "ycrdt/js_values.hpp"
#include "ycrdt/shared_type.hpp"
#include "ycrdt/text_attrs.hpp"
#include "ycrdt/util.hpp"

namespace ycrdt::internal {
namespace {

// ---- positions

struct TextPos {
  // A place in the list between `left` and `right`, either of which may be null at an end. `index`
  // is the UTF-16 offset of the live content before it, `attrs` the formatting met on the way
  // there.
  Item* left;
  Item* right;
  std::uint64_t index;
  AttrMap attrs;

  // A live format item changes `attrs` but not `index`, since it takes up no text; a deleted item
  // changes neither. After an insertion, callers set `right` to the new item and call this, so
  // that it is counted or applied like one already there.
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

// Stops as soon as `count` reaches 0, so format items lying right at the target stay to the right
// and are not yet in `attrs`. A `count` beyond the text ends the walk with `right` null instead of
// failing.
void find_next_position(DocImpl& doc, TextPos& pos, std::uint64_t count) {
  while (pos.right && count > 0) {
    if (pos.right->kind == kFormat) {
      if (!pos.right->deleted()) update_current_attributes(pos.attrs, pos.right->format());
    } else if (!pos.right->deleted()) {
      // Cuts the item so that the target falls on an item boundary; the length is read again below
      // because the cut shortens it. With `count` 2 in a 5-unit string, the index grows by 2 and
      // `count` reaches 0.
      if (count < pos.right->length) get_item_clean_start(doc, ID{pos.right->id.client, pos.right->id.clock + count});
      pos.index += pos.right->length;
      count -= pos.right->length;
    }
    pos.left = pos.right;
    pos.right = pos.right->right;
  }
}

// Starting from a marker skips the format items before it, so `attrs` then holds just what was met
// from the marker on. Callers that need the complete formatting at `index` pass false and pay for
// a walk from the start of the list.
TextPos find_position(DocImpl& doc, Branch* b, std::uint64_t index, bool use_marker) {
  if (use_marker) {
    auto m = find_marker(doc, b, index);
    if (m) {
      TextPos pos{m->p->left, m->p, m->index, {}};
      find_next_position(doc, pos, index - m->index);
      return pos;
    }
  }
  TextPos pos{nullptr, b->start, 0, {}};
  find_next_position(doc, pos, index);
  return pos;
}

// ---- inserting, deleting, formatting

Item* insert_format(DocImpl& doc, Branch* b, TextPos& pos, const std::string& key, const Any& val,
                    std::uint64_t ident) {
  Item* it = new_local(doc, pos.left, pos.right, b, nullptr);
  set_content(it, kFormat, new FormatContent{key, val, ident}, 1);
  integrate_new(doc, it);
  return it;
}

// Writes the format items that put back, after an insertion or a formatted range, the values it
// changed. Items already to the right are used first: if `negated` holds bold=null and the next
// live item is the format bold=null, that key is dropped and nothing is written for it.
void insert_negated_attributes(DocImpl& doc, Branch* b, TextPos& pos, AttrMap& negated) {
  while (pos.right) {
    Item* r = pos.right;
    bool skip = r->deleted();
    if (!skip && r->kind == kFormat) {
      const Any* n = negated.get(r->format().key);
      skip = n && equal_attrs(*n, r->format().value, negated.ident(r->format().key), r->format().ident);
    }
    if (!skip) break;
    if (!r->deleted()) negated.erase(r->format().key);
    pos.forward();
  }
  for (std::size_t i = 0; i < negated.v.size(); i++) {
    pos.right = insert_format(doc, b, pos, negated.v[i].first, negated.v[i].second, negated.ids[i]);
    pos.forward();
  }
}

// Moves `pos` past deleted items and past format items that already set what `attrs` asks for, so
// that they need not be written again. A key that `attrs` lacks, or holds as undefined, counts as
// null.
void minimize_attribute_changes(TextPos& pos, const AttrMap& attrs) {
  while (pos.right) {
    Item* r = pos.right;
    bool skip = r->deleted();
    if (!skip && r->kind == kFormat) {
      const FormatContent& f = r->format();
      const Any* a = attrs.get(f.key);
      Any av = (a && !a->is_undefined() && !a->is_null()) ? *a : Any(nullptr);
      skip = equal_attrs(av, f.value, attrs.ident(f.key), f.ident);
    }
    if (!skip) break;
    pos.forward();
  }
}

// Writes a format item for each attribute whose value differs from the one in force, and returns
// the replaced values for insert_negated_attributes to restore. A key not in force reads as null,
// so asking for null there writes nothing.
AttrMap insert_attributes(DocImpl& doc, Branch* b, TextPos& pos, const AttrMap& attrs) {
  AttrMap negated;
  for (std::size_t i : attrs.js_order()) {
    const std::string& key = attrs.v[i].first;
    const Any& val = attrs.v[i].second;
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
  // Formatting in force that the caller did not name is turned off for the new content. With
  // bold=true in force and just italic=true given, `attrs` gains bold=null; unless fitting format
  // items are there already, both are written before the content, and italic=null and bold=true
  // after it.
  for (const auto& [k, v] : pos.attrs.v) {
    const Any* a = attrs.get(k);
    if (!a || a->is_undefined()) attrs.set(k, Any(nullptr), 0);
  }
  minimize_attribute_changes(pos, attrs);
  AttrMap negated = insert_attributes(doc, b, pos, attrs);
  if (kind == kString && can_append_local_string(doc, pos.left, pos.right)) {
    if (b->markers_enabled && !b->markers.empty()) {
      // As for the item the text would have been: before it joins the list.
      const std::uint64_t units = is_ascii(text) ? text.size() : utf16_len(text);
      // A lead byte of 0xF0 or more starts a character of two UTF-16 units, so characters are
      // units less pairs: "a" and one such character make 3 units, 1 pair and 2 characters.
      std::uint64_t pairs = 0;
      if (b->track_chars)
        for (unsigned char c : text) pairs += c >= 0xF0;
      update_marker_changes(b, pos.index, static_cast<std::int64_t>(units),
                            b->track_chars ? static_cast<std::int64_t>(units - pairs) : 0);
    }
    pos.index += append_local_string(doc, pos.left, text);
    insert_negated_attributes(doc, b, pos, negated);
    return;
  }
  Item* it = new_local(doc, pos.left, pos.right, b, nullptr);
  if (kind == kString) {
    set_string(it, text);
    it->kind = kString;
    it->flags |= kCountable;
  } else if (kind == kEmbed) {
    set_content(it, kEmbed, new EmbedContent{*embed}, 1);
  } else {
    set_content(it, kType, type, 1);
  }
  if (b->markers_enabled && !b->markers.empty())
    update_marker_changes(b, pos.index, static_cast<std::int64_t>(it->length),
                          b->track_chars ? static_cast<std::int64_t>(item_chars(it)) : 0);
  std::uint64_t index = pos.index;
  integrate_new(doc, it);
  pos.right = it;
  pos.index = index;
  pos.forward();
  insert_negated_attributes(doc, b, pos, negated);
}

// Deletes up to `length` units from `pos` on. Strings, embeds and types use up the length; format
// items in between are applied to `pos.attrs`, and cleanup_formatting_gap then decides which of
// them are still needed. If the text ends first, the rest of `length` is ignored.
void delete_text(DocImpl& doc, Branch* b, TextPos& pos, std::uint64_t length) {
  std::uint64_t start_length = length;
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
    // A run remembered by an earlier deletion in this branch, valid just while the document's list
    // epoch is the one it was recorded under. A run already open keeps its own start, so the two
    // are joined.
    if (r == b->del_run_from && b->del_run_epoch == doc.list_epoch) {
      if (!run_from) run_from = r;
      run_to = b->del_run_to;
      pos.left = run_to;
      pos.right = run_to->right;
      continue;
    }
    if (!r->deleted() && (r->kind == kType || r->kind == kEmbed || r->kind == kString)) {
      if (length < r->length) get_item_clean_start(doc, ID{r->id.client, r->id.clock + length});
      length -= r->length;
      if (b->track_chars) removed_chars += item_chars(r);
      delete_item(doc, r);
    }
    if (r->deleted()) {
      if (!run_from) run_from = r;
      run_to = r;
    } else {
      run_from = nullptr;
    }
    pos.forward();
  }
  // A run of one item would save no steps, so it is not kept. The epoch is read after the walk, so
  // that it takes in whatever the cuts above did to it.
  if (run_from && run_from != run_to) {
    b->del_run_from = run_from;
    b->del_run_to = run_to;
    b->del_run_epoch = doc.list_epoch;
  }
  if (start && b->had_format_items) cleanup_formatting_gap(doc, start, pos.right, start_attrs, pos.attrs);
  // Counts what was really removed: asked for 10 units with 4 left, `length` ends at 6 and the
  // markers shift by -4.
  if (b->markers_enabled && !b->markers.empty())
    update_marker_changes(b, pos.index, -static_cast<std::int64_t>(start_length - length),
                          -static_cast<std::int64_t>(removed_chars));
}

// Format items in the range that set one of the given keys are deleted, and `negated` follows what
// has to hold after the range. Setting bold=true over "ab", bold=true, "cd", bold=null writes
// bold=true at the front, deletes the inner one and empties `negated`, so the old bold=null closes
// the range and no new item is needed there.
void format_text(DocImpl& doc, Branch* b, TextPos& pos, std::uint64_t length, const AttrMap& attrs) {
  minimize_attribute_changes(pos, attrs);
  AttrMap negated = insert_attributes(doc, b, pos, attrs);
  // With the length used up, the walk goes on over deleted and format items while something is
  // left to restore: a bold=true right after a range being made bold is deleted, and the two bold
  // stretches join.
  while (pos.right &&
         (length > 0 || (negated.size() > 0 && (pos.right->deleted() || pos.right->kind == kFormat)))) {
    Item* r = pos.right;
    if (!r->deleted()) {
      if (r->kind == kFormat) {
        const FormatContent& f = r->format();
        const Any* attr = attrs.get(f.key);
        if (attr && attr->is_undefined()) attr = nullptr;
        if (attr) {
          if (equal_attrs(*attr, f.value, attrs.ident(f.key), f.ident)) {
            negated.erase(f.key);
          } else {
            // Past the range, a format item with another value stays: it sets the key itself for
            // the text after it.
            if (length == 0) break;
            negated.set(f.key, f.value, f.ident);
          }
          delete_item(doc, r);
        } else {
          pos.attrs.set(f.key, f.value, f.ident);
        }
      } else {
        if (length < r->length) get_item_clean_start(doc, ID{r->id.client, r->id.clock + length});
        length -= r->length;
      }
    }
    pos.forward();
  }
  // The range runs past the end of the text: the missing units are filled with newlines, which
  // take on the formatting too. A length of 5 over 3 units appends two.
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

// ---- characters

// UTF-16 units of the first `chars` characters of valid UTF-8.
std::uint64_t units_of_chars(std::string_view s, std::uint64_t chars) {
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

// ---- string and delta forms

std::string text_to_string(const Branch* b) {
  // The text's UTF-16 length is at most its UTF-8 size (equal when it is
  // all ASCII): room for all of it at once in the common case.
  std::string s;
  s.reserve(b->length);
  for_each_string_piece(b, [&s](std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces) s.append(piece);
  });
  return s;
}

// Collects neighbouring strings into one insert until an embed, a type or a live format item ends
// it. Two inserts with equal attributes can follow each other, since a format item ends one even
// when it changes nothing.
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
        // Before `cur` changes, since the text collected so far has the old formatting.
        pack();
        update_current_attributes(cur, n->format());
        break;
      default: break;
    }
  }
  pack();
  return ops;
}

}  // namespace ycrdt::internal

namespace ycrdt {
using namespace internal;

std::string TextRef::to_string(const Txn&) const { return b_ ? text_to_string(b_) : std::string(); }

std::uint64_t TextRef::utf16_length(const Txn&) const { return b_ ? b_->length : 0; }

void TextRef::for_each_string(const Txn&, const std::function<void(std::span<const std::string_view>)>& f) const {
  if (b_) for_each_string_piece(b_, f);
}

namespace {

// The marker a character lookup starts from: the one nearest `chars` among
// those that know their character count; none when no marker does.
const Marker* nearest_char_marker(const std::vector<Marker>& markers, std::uint64_t chars) {
  const Marker* from = nullptr;
  std::uint64_t best = ~std::uint64_t(0);
  for (const Marker& m : markers) {
    if (m.chars == kUnknownChars) continue;
    const std::uint64_t d = m.chars > chars ? m.chars - chars : chars - m.chars;
    if (d < best) {
      best = d;
      from = &m;
    }
  }
  return from;
}

// Whether item_chars reads the item's bytes to count its characters.
bool counts_bytes(const Item* p) { return p->kind == kString && !(p->flags & kAscii); }

}  // namespace

// Turns a character offset into a UTF-16 offset, walking from the nearest marker that knows its
// character count, or else from the start. The end of the text is a valid place; past it there is
// no value.
std::optional<std::uint32_t> TextRef::offset_of_char(const Txn&, std::uint64_t chars) const {
  if (!b_) return chars == 0 ? std::optional<std::uint32_t>(0) : std::nullopt;
  Branch* b = b_;
  // Readers under the caller's shared lock may move markers too.
  std::lock_guard<std::mutex> lock(b->doc->marker_mutex);
  // From now on edits hand character counts to update_marker_changes; while this is off they pass
  // 0.
  b->track_chars = true;
  const Marker* from = nearest_char_marker(b->markers, chars);
  Item* p = b->start;
  std::uint64_t index = 0, count = 0;
  if (from) {
    p = from->p;
    index = from->index;
    count = from->chars;
    // Goes back to an item that starts at or before `chars`, so that the walk below need only go
    // forward. `index` and `count` stay those of the start of `p`.
    while (count > chars && p->left) {
      p = p->left;
      if (is_live(p)) {
        index -= p->length;
        count -= item_chars(p);
      }
    }
  }
  for (; p; p = p->right) {
    if (p->marked) {
      // Passing a marker whose count a change left unknown: the walk knows it.
      for (Marker& m : b->markers)
        if (m.p == p && m.chars == kUnknownChars && m.index == index) m.chars = count;
    }
    if (!is_live(p)) continue;
    const std::uint64_t k = item_chars(p);
    if (chars < count + k) {
      // Where bytes need no counting, a character is one unit. Otherwise, in a piece at index 10
      // and character 10 whose characters take 1, 2 and 1 units, character 12 lies 3 units in, at
      // 13.
      const std::uint64_t within = counts_bytes(p) ? units_of_chars(p->str(), chars - count) : chars - count;
      return static_cast<std::uint32_t>(index + within);
    }
    index += p->length;
    count += k;
  }
  if (count == chars) return static_cast<std::uint32_t>(index);
  return std::nullopt;
}

// No value means either that `limit` is passed or that `chars` lies beyond the end of the text;
// the two are not told apart.
std::optional<PlaceCost> TextRef::place_cost(const Txn&, std::uint64_t chars, PlaceCost limit) const {
  if (!b_) return chars == 0 ? std::optional<PlaceCost>(PlaceCost{}) : std::nullopt;
  const Branch* b = b_;
  // The walk of offset_of_char, counted instead of done: the bytes of a
  // piece are added before its characters are counted, so that the look
  // itself never reads more than the limit allows. (Other readers may move
  // the markers meanwhile.)
  std::lock_guard<std::mutex> lock(b->doc->marker_mutex);
  PlaceCost cost;
  const auto pass = [&](const Item* p) {
    ++cost.items;
    if (is_live(p) && counts_bytes(p)) cost.bytes += p->str_bytes;
    return cost.items <= limit.items && cost.bytes <= limit.bytes;
  };
  const Item* p = b->start;
  std::uint64_t count = 0;
  if (const Marker* from = nearest_char_marker(b->markers, chars)) {
    p = from->p;
    count = from->chars;
    while (count > chars && p->left) {
      p = p->left;
      if (!pass(p)) return std::nullopt;
      if (is_live(p)) count -= item_chars(p);
    }
  }
  for (; p; p = p->right) {
    if (!pass(p)) return std::nullopt;
    if (!is_live(p)) continue;
    const std::uint64_t k = item_chars(p);
    if (chars < count + k) {
      // Inside the piece: the insert cuts it.
      if (chars > count && p->kind == kString) {
        cost.bytes += p->str_bytes;
        if (cost.bytes > limit.bytes) return std::nullopt;
      }
      return cost;
    }
    count += k;
  }
  if (count == chars) return cost;
  return std::nullopt;
}

// Starts at the marker furthest on, or else at the start of the text, and gives up with no value
// once the limit is passed.
std::optional<PlaceCost> TextRef::end_cost(const Txn&, PlaceCost limit) const {
  if (!b_) return PlaceCost{};
  const Branch* b = b_;
  std::lock_guard<std::mutex> lock(b->doc->marker_mutex);
  // The walk of find_marker to the end, counted instead of done.
  const Item* p = b->start;
  if (b->markers_enabled && b->length > 0) {
    const Marker* last = nullptr;
    for (const Marker& m : b->markers)
      if (!last || m.index >= last->index) last = &m;
    if (last) p = last->p;
  }
  PlaceCost cost;
  for (; p; p = p->right) {
    ++cost.items;
    if (b->track_chars && is_live(p) && counts_bytes(p)) cost.bytes += p->str_bytes;
    if (cost.items > limit.items || cost.bytes > limit.bytes) return std::nullopt;
  }
  return cost;
}

std::uint64_t TextRef::char_length(const Txn&) const {
  std::uint64_t n = 0;
  if (b_)
    for (const Item* p = b_->start; p; p = p->right)
      if (is_live(p)) n += item_chars(p);
  return n;
}

// Embeds and types come with an empty `text` and their length in `units`, so that the caller can
// keep its offsets right. `f` returns false to stop the walk.
void TextRef::for_each_run(const Txn&,
                           const std::function<bool(std::string_view text, std::uint64_t units)>& f) const {
  if (!b_) return;
  for (const Item* p = b_->start; p; p = p->right) {
    if (!is_live(p) || p->kind == kFormat) continue;
    if (!f(p->kind == kString ? p->str() : std::string_view(), p->length)) return;
  }
}

void TextRef::insert(WriteTxn& txn, std::uint32_t index, std::string_view text) {
  if (!b_ || text.empty() || b_->dead) return;
  DocImpl& d = impl_of(txn);
  LocalOp lo(d);
  std::string s = valid_utf8(text) ? std::string(text) : sanitize_utf8(text);
  // A marker will do although it may leave `pos.attrs` incomplete: the wanted attributes are a
  // copy of it, so no key differs and the text needs no format item.
  TextPos pos = find_position(d, b_, index, true);
  AttrMap attrs = pos.attrs;  // the formatting in force, values shared
  insert_text(d, b_, pos, kString, s, nullptr, nullptr, std::move(attrs));
}

void TextRef::insert(WriteTxn& txn, std::uint32_t index, std::string_view text, const Attrs& attrs) {
  if (!b_ || text.empty() || b_->dead) return;
  DocImpl& d = impl_of(txn);
  LocalOp lo(d);
  std::string s = valid_utf8(text) ? std::string(text) : sanitize_utf8(text);
  // No marker here: insert_text turns off what `attrs` does not name, and for that it has to know
  // the full formatting.
  TextPos pos = find_position(d, b_, index, false);
  insert_text(d, b_, pos, kString, s, nullptr, nullptr, attrs_from_call(attrs));
}

void TextRef::insert_embed(WriteTxn& txn, std::uint32_t index, const Any& embed, const Attrs& attrs) {
  if (!b_ || b_->dead) return;
  DocImpl& d = impl_of(txn);
  LocalOp lo(d);
  TextPos pos = find_position(d, b_, index, attrs.empty());
  insert_text(d, b_, pos, kEmbed, {}, &embed, nullptr, attrs_from_call(attrs));
}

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
  // At the very end there is no item to format, and without this return format_text would append
  // newlines.
  if (!pos.right) return;
  format_text(d, b_, pos, len, attrs_from_call(attrs));
}

std::vector<DeltaInsert> TextRef::to_delta(const Txn&) const { return b_ ? text_delta(b_) : std::vector<DeltaInsert>{}; }

// These attributes are kept in the branch's map, apart from the formatting of the text.
void TextRef::set_attribute(WriteTxn& txn, std::string_view name, const Any& value) {
  if (b_) map_set_value(impl_of(txn), b_, name, value);
}
void TextRef::remove_attribute(WriteTxn& txn, std::string_view name) {
  if (b_) map_remove(impl_of(txn), b_, name);
}
std::optional<Any> TextRef::get_attribute(const Txn&, std::string_view name) const {
  auto v = map_value(b_, name);
  if (!v) return std::nullopt;
  return v->any;
}
AnyObject TextRef::attributes(const Txn&) const { return b_ ? map_attrs(b_) : AnyObject{}; }

}  // namespace ycrdt
