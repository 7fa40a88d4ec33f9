// XML: fragments and elements (an indexed list of children, and for an
// element its name and attributes), XML text (text whose formatting
// attributes become tags), hooks; and their string forms as Yjs's
// toString writes them.
#include <algorithm>

#include "ycrdt/js_values.hpp"
#include "ycrdt/shared_type.hpp"
#include "ycrdt/util.hpp"

namespace ycrdt::internal {

std::string xml_children_string(const Txn& txn, const Branch* b) {
  std::string s;
  for (const Item* n = b->start; n; n = n->right) {
    if (!is_live(n)) continue;
    for (std::size_t i = 0; i < content_len(n); i++) s += value_to_js_string(txn, content_value(n, i));
  }
  return s;
}

std::string element_to_string(const Txn& txn, const Branch* b) {
  AnyObject attrs = map_attrs(b);
  std::vector<std::string> keys;
  for (const auto& [k, v] : attrs) keys.push_back(k);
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

std::string xml_text_to_string(const Txn& txn, const Branch* b) {
  std::string out;
  for (const auto& d : text_delta(b)) {
    struct Node {
      std::string name;
      std::vector<std::pair<std::string, std::string>> attrs;
    };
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
          if (n == 4) {
            node.attrs.emplace_back(std::to_string(u++), "\xEF\xBF\xBD");
            node.attrs.emplace_back(std::to_string(u++), "\xEF\xBF\xBD");
          } else {
            node.attrs.emplace_back(std::to_string(u++), s.substr(i, n));
          }
          i += n;
        }
      }
      std::stable_sort(node.attrs.begin(), node.attrs.end(), [](auto& a, auto& b) { return js_less(a.first, b.first); });
      nodes.push_back(std::move(node));
    }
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

}  // namespace ycrdt::internal

namespace ycrdt {
using namespace internal;

std::string XmlTextRef::to_string(const Txn& txn) const { return b_ ? xml_text_to_string(txn, b_) : std::string(); }

const std::string& XmlHookRef::hook_name() const { return b_->name; }

std::optional<Value> XmlFragmentRef::get(const Txn& txn, std::uint32_t index) const {
  return list_get(txn.doc().impl(), b_, index);
}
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
std::string XmlFragmentRef::to_string(const Txn& txn) const { return b_ ? type_to_string(txn, b_) : std::string(); }

const std::string& XmlElementRef::name() const { return b_->name; }
void XmlElementRef::set_attribute(WriteTxn& txn, std::string_view name, const Any& value) {
  if (b_) map_set_value(impl_of(txn), b_, name, value);
}
void XmlElementRef::remove_attribute(WriteTxn& txn, std::string_view name) {
  if (b_) map_remove(impl_of(txn), b_, name);
}
std::optional<Any> XmlElementRef::get_attribute(const Txn&, std::string_view name) const {
  auto v = map_value(b_, name);
  if (!v) return std::nullopt;
  return v->any;
}
AnyObject XmlElementRef::attributes(const Txn&) const { return b_ ? map_attrs(b_) : AnyObject{}; }
std::string XmlElementRef::to_string(const Txn& txn) const { return b_ ? element_to_string(txn, b_) : std::string(); }

}  // namespace ycrdt
