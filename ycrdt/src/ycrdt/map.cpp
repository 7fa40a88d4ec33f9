// Maps: the keyed values every shared type can hold (a map's entries, the
// attributes of text and XML elements). A key's values form a chain of
// items; the last one is the value, and setting a key integrates a new item
// after it (which deletes the one before).
#include "ycrdt/js_values.hpp"
#include "ycrdt/shared_type.hpp"
#include "ycrdt/util.hpp"

namespace ycrdt::internal {

namespace {

// What a map entry shows: the last element of its item's content.
Value entry_value(const Item* item) { return content_value(item, static_cast<std::size_t>(content_len(item) - 1)); }

// Calls fn(key, item) for every entry not deleted, in the order keys were
// first set.
template <class F>
void for_each_live_entry(const Branch* b, F&& fn) {
  for (const std::string* k : b->map_order) {
    auto it = b->map.find(*k);
    if (it == b->map.end() || !it->second || it->second->deleted()) continue;
    fn(*k, static_cast<const Item*>(it->second));
  }
}

}  // namespace

void map_set_content(DocImpl& doc, Branch* b, std::string_view key, std::uint8_t kind, void* payload) {
  LocalOp lo(doc);
  const std::string* k = b->map_key(std::string(key));
  Item* left = b->map[*k];
  Item* it = new_local(doc, left, nullptr, b, k);
  set_content(it, kind, payload, 1);
  integrate_new(doc, it);
}

void map_set_value(DocImpl& doc, Branch* b, std::string_view key, const Any& value) {
  if (b->dead) return;
  std::uint8_t kind;
  void* payload;
  any_payload(value, kind, payload);
  map_set_content(doc, b, key, kind, payload);
}

void map_remove(DocImpl& doc, Branch* b, std::string_view key) {
  Item* it = b->map_get(key);
  if (it) {
    LocalOp lo(doc);
    delete_item(doc, it);
  }
}

std::optional<Value> map_value(const Branch* b, std::string_view key) {
  if (!b) return std::nullopt;
  const Item* it = b->map_get(key);
  if (!it || it->deleted()) return std::nullopt;
  return entry_value(it);
}

AnyObject map_attrs(const Branch* b) {
  AnyObject obj;
  for_each_live_entry(b, [&](const std::string& key, const Item* item) { object_set(obj, key, entry_value(item).any); });
  return obj;
}

Any map_to_json(const Txn& txn, const Branch* b) {
  AnyObject obj;
  for_each_live_entry(b, [&](const std::string& key, const Item* item) {
    object_set(obj, key, entry_value(item).to_json(txn));
  });
  js_normalize_keys(obj);
  return Any(std::move(obj));
}

}  // namespace ycrdt::internal

namespace ycrdt {
using namespace internal;

std::optional<Value> MapRef::get(const Txn&, std::string_view key) const { return map_value(b_, key); }
bool MapRef::contains(const Txn&, std::string_view key) const {
  if (!b_) return false;
  const Item* it = b_->map_get(key);
  return it && !it->deleted();
}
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
  for_each_live_entry(b_, [&](const std::string& key, const Item* item) { out.emplace_back(key, entry_value(item)); });
  return out;
}
void MapRef::for_each_entry(const Txn&,
                            const std::function<void(const std::string& key, const Any* plain)>& fn) const {
  if (!b_) return;
  for_each_live_entry(b_, [&](const std::string& key, const Item* item) {
    const std::size_t last = static_cast<std::size_t>(content_len(item) - 1);
    switch (item->kind) {
      case kAny: fn(key, &item->any()[last]); break;
      case kJSON: fn(key, &item->json().values[last]); break;
      default: fn(key, nullptr); break;
    }
  });
}
void MapRef::set(WriteTxn& txn, std::string_view key, const Any& value) {
  if (b_) map_set_value(impl_of(txn), b_, key, value);
}
namespace {
template <class R>
R map_insert_type(WriteTxn& txn, Branch* b, std::string_view key, TypeKind k, std::string_view name = {}) {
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
  if (b_) map_remove(impl_of(txn), b_, key);
}

}  // namespace ycrdt
