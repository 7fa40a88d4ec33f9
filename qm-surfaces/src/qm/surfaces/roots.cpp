// Root naming by surface kind, and reading and writing roots.
#include "qm/surfaces/roots.hpp"

#include "qm/json/fill.hpp"
#include "qm/json/write.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/protocol/text.hpp"
#include "qm/surfaces/values.hpp"

namespace qm::surfaces {

SurfaceResult<std::string> text_root_for_kind(std::string_view kind, const std::optional<std::string>& open_post,
                                              std::string_view verb) {
  if (auto name = protocol::canonical_text_kind_name(kind)) return std::string(*name);
  if (kind == "composer") {
    if (open_post) return "post:" + *open_post;
    return fail(
        fill("cannot {} on the 'composer' document until a post is open: it holds one text per post, so a write "
             "with no post named has no destination. Call open_post(<id>) or add_post(...) first.",
             verb));
  }
  std::string_view holds = "structured data";
  if (kind == "kanban") {
    holds = "cards and columns";
  } else if (kind == "board") {
    holds = "elements under 'elements'";
  }
  return fail(
      fill("cannot {} on the {} document: it holds {}, not text. Only the 'markdown', 'html' documents (and their "
           "html-<id> and markdown-<id> pages) are text \xE2\x80\x94 open one of those, or use the API for this kind.",
           verb, protocol::repr_quote(kind), holds));
}

SurfaceResult<ycrdt::TextRef> get_or_create_text_root(ycrdt::WriteTxn& txn, std::string_view name) {
  auto text = txn.doc().get_text(name);
  if (!text) return fail(fill("the {} root of this document is not a text", protocol::repr_quote(name)));
  return *text;
}

SurfaceResult<ycrdt::MapRef> get_root_map(ycrdt::WriteTxn& txn, std::string_view name) {
  auto map = txn.doc().get_map(name);
  if (!map) return fail(fill("the {} root of this document is not a map", protocol::repr_quote(name)));
  return *map;
}

SurfaceResult<ycrdt::TextRef> open_text_root(ycrdt::WriteTxn& txn, std::string_view kind,
                                             const std::optional<std::string>& open_post, std::string_view verb) {
  auto name = text_root_for_kind(kind, open_post, verb);
  if (!name) return name.error();
  return get_or_create_text_root(txn, *name);
}

namespace {

// The root `name` as a text, whatever type it was given (its plain string
// runs); none when it is absent or holds a map or array.
std::optional<ycrdt::TextRef> root_as_text(const ycrdt::Txn& txn, std::string_view name) {
  auto root = txn.doc().root(name);
  if (!root) return std::nullopt;
  switch (root->kind()) {
    case ycrdt::TypeKind::Text:
    case ycrdt::TypeKind::XmlText:
    case ycrdt::TypeKind::Undefined:
      return ycrdt::TextRef(root->branch());
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string read_root_text(const ycrdt::Txn& txn, std::string_view name) {
  auto text = root_as_text(txn, name);
  return text ? text->to_string(txn) : std::string();
}

void write_root_text_escaped(const ycrdt::Txn& txn, std::string_view name, std::string& out) {
  auto text = root_as_text(txn, name);
  if (!text) return;
  // Room for the text once: its UTF-16 length, which ASCII fills exactly,
  // and half as much again for characters of more bytes (accents, emoji)
  // and escapes. Only what is written is ever touched, so the room is
  // cheap; running out means one copy of the text.
  const std::uint64_t units = text->utf16_length(txn);
  out.reserve(out.size() + units + units / 2 + 64);
  // The pieces are gathered as they are and escaped together afterwards: a
  // long edit history is hundreds of thousands of short pieces, and a plain
  // copy of each costs far less than escaping each on its own.
  const std::size_t from = out.size();
  text->for_each_string(txn, [&out](std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces) out.append(piece);
  });
  json::escape_in_place(out, from);
}

std::optional<ycrdt::MapRef> find_root_map(const ycrdt::Txn& txn, std::string_view name) {
  auto root = txn.doc().root(name);
  if (!root) return std::nullopt;
  switch (root->kind()) {
    case ycrdt::TypeKind::Map:
    case ycrdt::TypeKind::XmlHook:
    case ycrdt::TypeKind::Undefined:
      return ycrdt::MapRef(root->branch());
    default:
      return std::nullopt;
  }
}

std::vector<std::pair<std::string, json::Value>> read_root_map(const ycrdt::Txn& txn, std::string_view name) {
  std::vector<std::pair<std::string, json::Value>> out;
  auto map = find_root_map(txn, name);
  if (!map) return out;
  for (auto& [key, value] : map->entries(txn)) out.emplace_back(key, value_to_json(txn, value));
  return out;
}

json::Value root_map_object(const ycrdt::Txn& txn, std::string_view name) {
  json::Object out;
  for (auto& [key, value] : read_root_map(txn, name)) out.insert_or_assign(std::move(key), std::move(value));
  return json::Value(std::move(out));
}

std::optional<json::Value> read_map_value(const ycrdt::Txn& txn, const ycrdt::MapRef& map, std::string_view key) {
  auto v = map.get(txn, key);
  if (!v) return std::nullopt;
  return value_to_json(txn, *v);
}

void insert_json(ycrdt::WriteTxn& txn, ycrdt::MapRef& map, std::string_view key, const json::Value& value) {
  map.set(txn, key, json_to_any(value));
}

void rewrite_record(ycrdt::WriteTxn& txn, ycrdt::MapRef& map, std::string_view key, const json::Object& record) {
  std::optional<ycrdt::Any> stored;
  if (auto v = map.get(txn, key)) {
    if (v->kind == ycrdt::Value::Kind::Any) {
      stored = std::move(v->any);
    } else if (v->kind == ycrdt::Value::Kind::Type) {
      stored = v->type.to_json(txn);
    }
  }
  if (!stored || stored->kind() != ycrdt::Any::Kind::Object) {
    map.set(txn, key, json_to_any(json::Value(record)));
    return;
  }
  ycrdt::AnyObject out;
  out.reserve(record.size());
  for (auto& [name, value] : stored->as_object()) {
    auto it = record.find(name);
    if (it == record.end()) continue;
    out.emplace_back(name, any_to_json(value) == it->second ? std::move(value) : json_to_any(it->second));
  }
  for (const auto& [name, member] : record) {
    if (!stored->find(name)) out.emplace_back(name, json_to_any(member));
  }
  map.set(txn, key, ycrdt::Any(std::move(out)));
}

void remove_map_key(ycrdt::WriteTxn& txn, ycrdt::MapRef& map, std::string_view key) {
  if (map.contains(txn, key)) map.remove(txn, key);
}

std::optional<ycrdt::TextRef> map_nested_text(const ycrdt::Txn& txn, const ycrdt::MapRef& map,
                                              std::string_view key) {
  auto v = map.get(txn, key);
  if (!v || v->kind != ycrdt::Value::Kind::Type || v->type.kind() != ycrdt::TypeKind::Text) return std::nullopt;
  return v->type.as_text();
}

}  // namespace qm::surfaces
