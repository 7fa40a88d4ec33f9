// What every shared type has: the handle's kind, identity and deletion,
// its conversions to the other handles, its JSON and string forms (by
// kind), its items as a sequence; and the helpers the type families share
// (see shared_type.hpp).
#include "ycrdt/shared_type.hpp"

#include "ycrdt/js_values.hpp"

namespace ycrdt::internal {

// Payload for a plain value stored on its own (map value).
void any_payload(const Any& v, std::uint8_t& kind, void*& payload) {
  // Bytes get a content kind of their own, and every other value is wrapped as a one-element Any
  // list. The payload is allocated here and not attached to an item, so the caller has to hand it
  // to one.
  if (v.kind() == Any::Kind::Binary) {
    kind = kBinary;
    payload = new BinaryContent{v.as_binary()};
  } else {
    kind = kAny;
    payload = AnyContent::make(std::vector<Any>{v});
  }
}

Branch* new_type(DocImpl& doc, TypeKind k, std::string_view name) {
  Branch* b = doc.new_branch(k);
  b->name = std::string(name);
  return b;
}

std::string value_to_js_string(const Txn& txn, const Value& v) {
  if (v.kind == Value::Kind::Type) return type_to_string(txn, v.type.branch());
  if (v.kind == Value::Kind::Doc) return "[object Object]";
  return js_string_of(v.any);
}

}  // namespace ycrdt::internal

namespace ycrdt {
using namespace internal;

TypeKind TypeRef::kind() const { return b_ ? b_->kind : TypeKind::Undefined; }
// A root has no item and so no ID. A buried type has lost its item pointer too, but bury() saved
// the ID in dead_id first, so it can still be identified.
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
// A nested type counts as deleted once any item enclosing it is: for a text inside a map inside a
// root array, deleting the map's item is enough. The dead check has to precede the walk, because
// bury() clears the item pointer and a buried type would otherwise pass for a live root.
bool TypeRef::deleted() const {
  if (!b_) return true;
  if (b_->dead) return true;
  for (const Branch* p = b_; p && p->item; p = p->item->parent) {
    if (p->item->deleted()) return true;
    if (!p->item->parent) return true;
  }
  return false;
}

TextRef TypeRef::as_text() const { return TextRef(kind() == TypeKind::Text || kind() == TypeKind::XmlText ? b_ : nullptr); }
MapRef TypeRef::as_map() const { return MapRef(kind() == TypeKind::Map || kind() == TypeKind::XmlHook ? b_ : nullptr); }
ArrayRef TypeRef::as_array() const { return ArrayRef(kind() == TypeKind::Array ? b_ : nullptr); }
XmlElementRef TypeRef::as_xml_element() const { return XmlElementRef(kind() == TypeKind::XmlElement ? b_ : nullptr); }
// An element also converts to a fragment, but a fragment does not convert to an element. A kind
// that does not fit gives a null handle, not an error.
XmlFragmentRef TypeRef::as_xml_fragment() const {
  return XmlFragmentRef(kind() == TypeKind::XmlFragment || kind() == TypeKind::XmlElement ? b_ : nullptr);
}
XmlTextRef TypeRef::as_xml_text() const { return XmlTextRef(kind() == TypeKind::XmlText ? b_ : nullptr); }
XmlHookRef TypeRef::as_xml_hook() const { return XmlHookRef(kind() == TypeKind::XmlHook ? b_ : nullptr); }

Any TypeRef::to_json(const Txn& txn) const { return b_ ? type_to_json(txn, b_) : Any(); }

Any Value::to_json(const Txn& txn) const {
  switch (kind) {
    case Kind::Any: return any;
    case Kind::Type: return type.to_json(txn);
    case Kind::Doc: return Any(AnyObject{});
  }
  return Any();
}

std::uint32_t SeqRef::length(const Txn&) const { return b_ ? static_cast<std::uint32_t>(b_->length) : 0; }

// Deleted and uncountable items are visited too, so the callback must check the flags. The right
// link is read after the callback returns, so the callback must not free the current item.
void SeqRef::for_each_item(const Txn&, const std::function<void(const ItemView&)>& f) const {
  if (!b_) return;
  for (const Item* n = b_->start; n; n = n->right)
    f(ItemView{n->id, static_cast<std::uint32_t>(n->length), n->deleted(), n->countable(),
               n->kind == kString ? n->str() : std::string_view{}});
}

}  // namespace ycrdt
