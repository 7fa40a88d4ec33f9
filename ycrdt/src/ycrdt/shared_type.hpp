// What the shared types' files (text, map, array, XML) share: making and
// integrating a local item, storing a plain value, the list and map
// operations several families use, and the string and JSON forms each
// family gives (type_to_string dispatches to them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ycrdt/doc.hpp"
#include "ycrdt/store.hpp"

namespace ycrdt::internal {

// Marks a local type operation so integration keeps the search markers.
struct LocalOp {
  DocImpl& d;
  bool prev;
  explicit LocalOp(DocImpl& doc) : d(doc), prev(doc.local_op) { d.local_op = true; }
  ~LocalOp() { d.local_op = prev; }
};

inline DocImpl& impl_of(WriteTxn& txn) { return txn.doc().impl(); }

inline bool is_live(const Item* it) { return !it->deleted() && it->countable(); }

// A new local item between `left` and `right` (origins set from them), not
// yet holding content nor integrated.
inline Item* new_local(DocImpl& doc, Item* left, Item* right, Branch* parent, const std::string* sub) {
  Item* it = doc.alloc_item();
  it->id = ID{doc.client_id, doc.writer_state(doc.client_id)};
  it->left = left;
  it->right = right;
  if (left) {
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

// Gives a new item its content (not strings: see set_string).
inline void set_content(Item* it, std::uint8_t kind, void* payload, std::uint64_t len) {
  it->kind = kind;
  it->payload = payload;
  it->length = len;
  if (kind_countable(kind)) it->flags |= kCountable;
}

inline Item* integrate_new(DocImpl& doc, Item* it) {
  integrate_item(doc, it, 0);
  return it;
}

// Content for a plain value stored on its own (a map value): binary
// content for bytes, Any content for the rest.
void any_payload(const Any& v, std::uint8_t& kind, void*& payload);
// A new nested type, not yet in the document.
Branch* new_type(DocImpl& doc, TypeKind k, std::string_view name = {});

// ---- maps (map.cpp): keyed values, which every type can hold

void map_set_content(DocImpl& doc, Branch* b, std::string_view key, std::uint8_t kind, void* payload);
// b[key] = value, for a live type (a collected one is left alone).
void map_set_value(DocImpl& doc, Branch* b, std::string_view key, const Any& value);
void map_remove(DocImpl& doc, Branch* b, std::string_view key);
std::optional<Value> map_value(const Branch* b, std::string_view key);
// The live entries with plain values (attributes of text and elements).
AnyObject map_attrs(const Branch* b);
// Yjs's toJSON of a type: maps (and hooks) as objects, arrays as arrays,
// texts and XML as their strings, nested types converted in place.
Any type_to_json(const Txn& txn, const Branch* b);

// ---- indexed lists (array.cpp): arrays and XML children

// A read: it moves the search markers as Yjs's get does (they are only an
// index), under the marker mutex since other readers may do the same.
std::optional<Value> list_get(DocImpl& d, Branch* b, std::uint64_t index);
std::vector<Value> list_values(const Branch* b);
// Inserts `values` (or one nested type) at `index`.
Result<void> list_insert(DocImpl& doc, Branch* b, std::uint64_t index, const std::vector<Any>* values, Branch* type);
Result<void> list_delete(DocImpl& doc, Branch* b, std::uint64_t index, std::uint64_t length);

template <class R>
Result<R> list_insert_type(WriteTxn& txn, Branch* b, std::uint32_t index, TypeKind k, std::string_view name = {}) {
  if (!b || b->dead) return make_error(ErrorCode::InvalidArgument, "invalid type");
  DocImpl& d = impl_of(txn);
  Branch* nb = new_type(d, k, name);
  auto r = list_insert(d, b, index, nullptr, nb);
  if (!r) return r.error();
  return R(nb);
}

// ---- string forms

// String(type) as Yjs's toString gives it, by kind (xml.cpp: elements and
// XML text hold further types).
std::string type_to_string(const Txn& txn, const Branch* b);
// String(value) for a value of a list or map (nested types included).
std::string value_to_js_string(const Txn& txn, const Value& v);
std::string text_to_string(const Branch* b);
// The live string runs of a text in order, in batches (see TextRef::for_each_string).
void for_each_string_piece(const Branch* b, const std::function<void(std::span<const std::string_view>)>& f);
std::vector<DeltaInsert> text_delta(const Branch* b);

}  // namespace ycrdt::internal
