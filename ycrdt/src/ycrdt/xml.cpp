// XML: fragments and elements (an indexed list of children, and for an
// element its name and attributes), XML text (text whose formatting
// attributes become tags), hooks; and their string forms as Yjs's
// toString writes them.
#include <algorithm>
#include <string>
#include <vector>

#include "ycrdt/js_values.hpp"
#include "ycrdt/shared_type.hpp"
#include "ycrdt/util.hpp"

namespace ycrdt::internal {

namespace {

// A piece of a string form: a text as it is, or a nested type whose own
// string form goes there.
struct Piece {
  // Null marks a text piece. When set, `text` is unused and type_to_string expands the branch in
  // its place.
  const Branch* type = nullptr;
  std::string text;
};

// Joins text onto a preceding text piece, so pieces split only around nested types. Empty text
// adds nothing.
void add_text(std::vector<Piece>& parts, std::string text) {
  if (text.empty()) return;
  if (!parts.empty() && !parts.back().type) {
    parts.back().text += text;
  } else {
    parts.push_back(Piece{nullptr, std::move(text)});
  }
}

// String(value) of a child or an embed.
void add_value(std::vector<Piece>& parts, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Type: parts.push_back(Piece{v.type.branch(), {}}); return;
    case Value::Kind::Doc: add_text(parts, "[object Object]"); return;
    case Value::Kind::Any: add_text(parts, js_string_of(v.any)); return;
  }
}

void children_parts(const Branch* b, std::vector<Piece>& parts) {
  for (const Item* n = b->start; n; n = n->right) {
    // Deleted items stay linked in the list, so they have to be skipped here.
    if (!is_live(n)) continue;
    for (std::size_t i = 0; i < content_len(n); i++) add_value(parts, content_value(n, i));
  }
}

// Adds the opening tag, the children and the closing tag as pieces. Nested types among the
// children stay unexpanded, so this never calls itself.
void element_parts(const Branch* b, std::vector<Piece>& parts) {
  AnyObject attrs = map_attrs(b);
  std::vector<std::string> keys;
  for (const auto& [k, v] : attrs) keys.push_back(k);
  // Sorting the names makes the output independent of the order in which map_attrs returns the
  // attributes.
  std::sort(keys.begin(), keys.end(), js_less);
  std::string a;
  for (std::size_t i = 0; i < keys.size(); i++) {
    if (i) a.push_back(' ');
    const Any* v = nullptr;
    // Every key was taken from attrs, so the search always finds a value and v is not null when it
    // is read below.
    for (const auto& kv : attrs)
      if (kv.first == keys[i]) v = &kv.second;
    a += keys[i] + "=\"" + js_string_of(*v) + "\"";
  }
  std::string name = ascii_lower(b->name);
  add_text(parts, "<" + name + (a.empty() ? "" : " " + a) + ">");
  children_parts(b, parts);
  add_text(parts, "</" + name + ">");
}

// Turns each run of the text's delta into its insert wrapped in one tag per formatting attribute:
// "hi" with attributes b and i, both true, gives <b><i>hi</i></b>. An attribute whose value is an
// object, array or string also gives its tag attributes; other kinds give a bare tag.
void xml_text_parts(const Branch* b, std::vector<Piece>& parts) {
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
        // Array elements become attributes named by position, so ["x","y"] gives 0="x" 1="y".
        const auto& arr = v.as_array();
        for (std::size_t i = 0; i < arr.size(); i++) node.attrs.emplace_back(std::to_string(i), js_string_of(arr[i]));
      } else if (v.kind() == Any::Kind::String) {
        // for...in over a string lists its UTF-16 indices.
        const std::string& s = v.as_string();
        // i counts bytes of the UTF-8 text and u counts UTF-16 units, which is what the attribute
        // names are.
        std::size_t i = 0, u = 0;
        while (i < s.size()) {
          std::size_t n = utf8_seq_len(static_cast<unsigned char>(s[i]));
          // A four-byte sequence is a surrogate pair in JavaScript, and each index sees one lone
          // half. UTF-8 cannot hold a lone half, so each becomes U+FFFD: "a" followed by an emoji
          // gives index 0 with "a", then 1 and 2 with the replacement character.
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
    // The tag order fixes the nesting, so sorting by name gives the same string whatever order the
    // attributes were stored in.
    std::stable_sort(nodes.begin(), nodes.end(), [](auto& a, auto& b) { return js_less(a.name, b.name); });
    std::string open;
    for (const auto& n : nodes) {
      open += "<" + n.name;
      for (const auto& [k, v] : n.attrs) open += " " + k + "=\"" + v + "\"";
      open += ">";
    }
    add_text(parts, std::move(open));
    // An embedded type becomes its own piece here, which keeps the opening and closing tags apart
    // as separate text around it.
    add_value(parts, d.insert);
    std::string close;
    // Tags close in the reverse of their opening order, so that they nest properly.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) close += "</" + it->name + ">";
    add_text(parts, std::move(close));
  }
}

}  // namespace

// Works as a stack: the top piece is popped, text goes straight to the output, and a type is
// replaced by its parts, which are then handled before anything below them. Output therefore comes
// out in document order.
std::string type_to_string(const Txn&, const Branch* b) {
  // Elements hold elements, and XML text can embed any type: a peer can
  // nest them far deeper than the stack allows, so the pieces still to
  // write are held in a list (the next one last) instead of recursing.
  std::string out;
  std::vector<Piece> todo{Piece{b, {}}};
  std::vector<Piece> parts;
  while (!todo.empty()) {
    Piece p = std::move(todo.back());
    todo.pop_back();
    if (!p.type) {
      out += p.text;
      continue;
    }
    // The buffer is reused between rounds. Its old pieces were moved from and must go before new
    // ones are added.
    parts.clear();
    switch (p.type->kind) {
      // This `continue` applies to the while loop, so plain text and the default case write
      // directly and skip the push below.
      case TypeKind::Text: out += text_to_string(p.type); continue;
      case TypeKind::XmlText: xml_text_parts(p.type, parts); break;
      case TypeKind::XmlElement: element_parts(p.type, parts); break;
      case TypeKind::XmlFragment: children_parts(p.type, parts); break;
      default: out += "[object Object]"; continue;
    }
    // Pushed back to front because the last entry is taken first: parts A, B, C go on as C, B, A
    // and come off as A, B, C.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
  }
  return out;
}

}  // namespace ycrdt::internal

namespace ycrdt {
using namespace internal;

// A handle without a branch gives an empty string.
std::string XmlTextRef::to_string(const Txn& txn) const { return b_ ? type_to_string(txn, b_) : std::string(); }

// Returns a reference into the branch, so b_ must be set and the reference is good only while the
// branch exists.
const std::string& XmlHookRef::hook_name() const { return b_->name; }

std::optional<Value> XmlFragmentRef::get(const Txn& txn, std::uint32_t index) const {
  return list_get(txn.doc().impl(), b_, index);
}
std::vector<TypeRef> XmlFragmentRef::children(const Txn&) const {
  std::vector<TypeRef> out;
  // Values that are not types are left out, so when the list holds any, a position in the result
  // can differ from the index `get` takes.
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
  // A missing or dead branch is reported as an error before list_delete touches the list.
  if (!b_ || b_->dead) return make_error(ErrorCode::InvalidArgument, "invalid type");
  return list_delete(impl_of(txn), b_, index, len);
}
std::string XmlFragmentRef::to_string(const Txn& txn) const { return b_ ? type_to_string(txn, b_) : std::string(); }

const std::string& XmlElementRef::name() const { return b_->name; }
// Without a branch this does nothing and reports nothing to the caller; remove_attribute behaves
// the same way.
void XmlElementRef::set_attribute(WriteTxn& txn, std::string_view name, const Any& value) {
  if (b_) map_set_value(impl_of(txn), b_, name, value);
}
void XmlElementRef::remove_attribute(WriteTxn& txn, std::string_view name) {
  if (b_) map_remove(impl_of(txn), b_, name);
}
// An absent attribute gives nullopt, which keeps it distinct from one that is present with a null
// value.
std::optional<Any> XmlElementRef::get_attribute(const Txn&, std::string_view name) const {
  auto v = map_value(b_, name);
  if (!v) return std::nullopt;
  return v->any;
}
AnyObject XmlElementRef::attributes(const Txn&) const { return b_ ? map_attrs(b_) : AnyObject{}; }
std::string XmlElementRef::to_string(const Txn& txn) const { return b_ ? type_to_string(txn, b_) : std::string(); }

}  // namespace ycrdt
