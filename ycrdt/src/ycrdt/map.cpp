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

namespace {

// Maps (hooks are maps) and arrays: types whose JSON form holds their
// values' JSON forms.
bool holds_json_values(const Branch* b) {
  return b->kind == TypeKind::Map || b->kind == TypeKind::XmlHook || b->kind == TypeKind::Array;
}

// The JSON form of any other type: a text's string, XML's markup.
Any leaf_json(const Txn& txn, const Branch* b) {
  switch (b->kind) {
    case TypeKind::Text: return Any(text_to_string(b));
    case TypeKind::XmlElement:
    case TypeKind::XmlFragment:
    case TypeKind::XmlText: return Any(type_to_string(txn, b));
    default: return Any();
  }
}

// A map or array whose JSON form is being built: its object or array so
// far, and where its walk stands (an array's next item and the next value
// in it, a map's next key).
struct JsonFrame {
  const Branch* type;
  Any value;
  const Item* item = nullptr;
  std::size_t offset = 0;
  std::size_t key = 0;

  explicit JsonFrame(const Branch* b)
      : type(b), value(b->kind == TypeKind::Array ? Any(AnyArray{}) : Any(AnyObject{})), item(b->start) {}
  bool is_array() const { return type->kind == TypeKind::Array; }
};

// The frame's next value, or none once it has no more.
std::optional<Value> next_json_member(JsonFrame& f) {
  if (f.is_array()) {
    for (; f.item; f.item = f.item->right, f.offset = 0) {
      if (!is_live(f.item) || f.offset >= content_len(f.item)) continue;
      return content_value(f.item, f.offset++);
    }
    return std::nullopt;
  }
  while (f.key < f.type->map_order.size()) {
    const Item* it = f.type->map_get(*f.type->map_order[f.key++]);
    if (it && !it->deleted()) return entry_value(it);
  }
  return std::nullopt;
}

// Puts a member's JSON form in place: the next element of an array, the
// value of the key last read of a map.
void add_json_member(JsonFrame& f, Any v) {
  if (f.is_array()) {
    f.value.as_array().push_back(std::move(v));
  } else {
    object_set(f.value.as_object(), *f.type->map_order[f.key - 1], std::move(v));
  }
}

}  // namespace

Any type_to_json(const Txn& txn, const Branch* b) {
  if (!holds_json_values(b)) return leaf_json(txn, b);
  // Maps and arrays nest as deep as a peer writes them, far deeper than the
  // stack allows: the types under way are held in a list, each finished one
  // moved into its parent.
  std::vector<JsonFrame> open;
  open.emplace_back(b);
  for (;;) {
    JsonFrame& f = open.back();
    if (std::optional<Value> v = next_json_member(f)) {
      switch (v->kind) {
        case Value::Kind::Any: add_json_member(f, std::move(v->any)); break;
        case Value::Kind::Doc: add_json_member(f, Any(AnyObject{})); break;
        case Value::Kind::Type: {
          const Branch* nested = v->type.branch();
          if (holds_json_values(nested)) {
            open.emplace_back(nested);
          } else {
            add_json_member(f, leaf_json(txn, nested));
          }
          break;
        }
      }
      continue;
    }
    if (!f.is_array()) js_normalize_keys(f.value.as_object());
    Any done = std::move(f.value);
    open.pop_back();
    if (open.empty()) return done;
    add_json_member(open.back(), std::move(done));
  }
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
