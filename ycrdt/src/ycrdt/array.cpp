// Arrays, and the indexed lists of items that XML children share with
// them: finding the item at an index through the search markers, inserting
// values (runs of plain values packed into one item, bytes and nested types
// on their own) and deleting ranges.
#include <algorithm>
#include <mutex>

#include "ycrdt/shared_type.hpp"

namespace ycrdt::internal {
namespace {

Item* list_find_insert_left(DocImpl& doc, Branch* b, std::uint64_t index) {
  // Returns the item after which to insert at `index` (> 0).
  Item* n = b->start;
  // The offset still to cover, counted from the start of `n`. It is unsigned, so a marker used
  // here has to lie at or before `index`.
  std::uint64_t idx = index;
  auto m = find_marker(doc, b, index);
  if (m) {
    n = m->p;
    idx -= m->index;
    // The index falls right at the start of the marker's item, so the item wanted is the nearest
    // undeleted one to its left. Adding that item's length makes the loop below stop on it without
    // a split: with A (3 values), a deleted item, then a marker on B at 3, index 3 steps back to A
    // with idx 3. With nothing to the left, the null result means the head of the list.
    if (idx == 0) {
      n = n->left;
      while (n && n->deleted()) n = n->left;
      idx += (n && n->countable() && !n->deleted()) ? n->length : 0;
    }
  }
  for (; n; n = n->right) {
    if (!n->deleted() && n->countable()) {
      // An offset equal to the length stops here too, since the new item then goes right behind
      // `n`. With A (3 values) and B (2), index 3 returns A whole, while index 4 leaves 1 at B,
      // which is split and its first half returned.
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
  // Fixed once, while `left` advances with each new item, so that several items end up in order
  // between the two original neighbours.
  Item* right = left ? left->right : b->start;
  if (type) {
    Item* it = new_local(doc, left, right, b, nullptr);
    set_content(it, kType, type, 1);
    return integrate_new(doc, it);
  }
  // Plain values wait here until a binary value or the end of the input forces them out: 1, 2,
  // bytes, 3 becomes three items of lengths 2, 1 and 1.
  std::vector<Any> pack;
  auto flush = [&]() {
    if (pack.empty()) return;
    Item* it = new_local(doc, left, right, b, nullptr);
    // Taken before the move below empties the vector.
    auto n = pack.size();
    set_content(it, kAny, AnyContent::make(std::move(pack)), n);
    pack.clear();
    left = integrate_new(doc, it);
  };
  for (const Any& v : *values) {
    if (v.kind() == Any::Kind::Binary) {
      // Values that came earlier must be integrated first, or the bytes would land in front of
      // them.
      flush();
      Item* it = new_local(doc, left, right, b, nullptr);
      set_content(it, kBinary, new BinaryContent{v.as_binary()}, 1);
      left = integrate_new(doc, it);
    } else {
      pack.push_back(v);
    }
  }
  flush();
  return left;
}

}  // namespace

// Takes ownership of `type`: it is deleted on a range error, otherwise it becomes the payload of
// the new item. When `type` is null, `values` must be set.
Result<void> list_insert(DocImpl& doc, Branch* b, std::uint64_t index, const std::vector<Any>* values, Branch* type) {
  // An index equal to the length is valid and appends.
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
  // The position is looked up before the markers are shifted, because the lookup needs indexes
  // that match the list as it still is.
  Item* n = list_find_insert_left(doc, b, index);
  if (!b->markers.empty())
    update_marker_changes(b, index, static_cast<std::int64_t>(count), static_cast<std::int64_t>(count));
  list_insert_after(doc, b, n, values, type);
  return {};
}

Result<void> list_delete(DocImpl& doc, Branch* b, std::uint64_t index, std::uint64_t length) {
  // Comes before the range check, so deleting nothing succeeds at any index.
  if (length == 0) return {};
  if (index + length > b->length) return make_error(ErrorCode::IndexOutOfRange, "Length exceeded!");
  LocalOp lo(doc);
  // The walks below use up `index` and `length`; the marker update at the end needs the original
  // values.
  std::uint64_t start_index = index, start_length = length;
  Item* n = b->start;
  auto m = find_marker(doc, b, index);
  if (m) {
    n = m->p;
    index -= m->index;
  }
  for (; n && index > 0; n = n->right) {
    if (!n->deleted() && n->countable()) {
      // The split shortens `n` to exactly `index` values, so the subtraction reaches 0 and the
      // step right lands on the first value to delete. Deleting 2 values at index 1 of a 5-value
      // item splits it into 1 and 4 here, then the 4 into 2 and 2 below.
      if (index < n->length) get_item_clean_start(doc, ID{n->id.client, n->id.clock + index});
      index -= std::min(index, n->length);
    }
  }
  while (length > 0 && n) {
    if (!n->deleted()) {
      if (length < n->length) get_item_clean_start(doc, ID{n->id.client, n->id.clock + length});
      delete_item(doc, n);
      length -= std::min(length, n->length);
    }
    n = n->right;
  }
  // `length` now holds what could not be deleted, normally 0, so the markers shift by what was
  // really removed.
  if (!b->markers.empty())
    update_marker_changes(b, start_index, -static_cast<std::int64_t>(start_length) + static_cast<std::int64_t>(length),
                          -static_cast<std::int64_t>(start_length) + static_cast<std::int64_t>(length));
  return {};
}

std::optional<Value> list_get(DocImpl& d, Branch* b, std::uint64_t index) {
  if (!b || index >= b->length) return std::nullopt;
  Item* n = b->start;
  std::optional<MarkerHit> m;
  if (b->markers_enabled) {
    // A search also records where it ended among the branch's markers, so even reads must take
    // turns. The walk afterwards runs without the lock.
    std::lock_guard<std::mutex> lock(d.marker_mutex);
    m = find_marker(d, b, index);
  }
  if (m) {
    n = m->p;
    index -= m->index;
  }
  for (; n; n = n->right) {
    if (!n->deleted() && n->countable()) {
      if (index < n->length) return content_value(n, static_cast<std::size_t>(index));
      index -= n->length;
    }
  }
  return std::nullopt;
}
// Flattens the list to one Value per element: a packed run of three values gives three entries.
std::vector<Value> list_values(const Branch* b) {
  std::vector<Value> out;
  if (!b) return out;
  for (const Item* n = b->start; n; n = n->right) {
    if (!is_live(n)) continue;
    for (std::size_t i = 0; i < content_len(n); i++) out.push_back(content_value(n, i));
  }
  return out;
}

}  // namespace ycrdt::internal

namespace ycrdt {
using namespace internal;

std::optional<ID> SeqRef::id_at(const Txn& txn, std::uint32_t index) const {
  Branch* b = b_;
  if (!b || index >= b->length) return std::nullopt;
  const Item* n = b->start;
  std::uint64_t left = index;
  if (b->markers_enabled) {
    DocImpl& d = txn.doc().impl();
    std::lock_guard<std::mutex> lock(d.marker_mutex);
    if (const std::optional<MarkerHit> m = find_marker(d, b, index)) {
      n = m->p;
      left -= m->index;
    }
  }
  for (; n; n = n->right) {
    if (!is_live(n)) continue;
    // The units of an item have consecutive clocks: offset 2 in an item starting at clock 10 is
    // clock 12.
    if (left < n->length) return ID{n->id.client, n->id.clock + static_cast<Clock>(left)};
    left -= n->length;
  }
  return std::nullopt;
}

std::optional<Value> ArrayRef::get(const Txn& txn, std::uint32_t index) const {
  return list_get(txn.doc().impl(), b_, index);
}
std::vector<Value> ArrayRef::to_vector(const Txn&) const { return list_values(b_); }
Result<void> ArrayRef::insert(WriteTxn& txn, std::uint32_t index, const std::vector<Any>& values) {
  if (!b_ || b_->dead) return make_error(ErrorCode::InvalidArgument, "invalid type");
  // Succeeds before any range check, so an empty insert past the end is no error.
  if (values.empty()) return {};
  return list_insert(impl_of(txn), b_, index, &values, nullptr);
}
// Appends without needing an index; a null or collected branch, or empty input, is silently
// ignored.
void ArrayRef::push(WriteTxn& txn, const std::vector<Any>& values) {
  if (!b_ || b_->dead || values.empty()) return;
  DocImpl& d = impl_of(txn);
  LocalOp lo(d);
  Item* n = nullptr;
  std::uint64_t best = 0;
  // Starts from the marker furthest along to shorten the walk to the last item, deleted ones
  // included. The new items go behind everything, so no marker index has to shift.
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
// This and the inserters below differ in the handle and kind they ask for; of them, the XML
// element alone passes a name.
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
  // Checked before the length, so a null or collected branch is an error even when `len` is 0.
  if (!b_ || b_->dead) return make_error(ErrorCode::InvalidArgument, "invalid type");
  return list_delete(impl_of(txn), b_, index, len);
}

}  // namespace ycrdt
