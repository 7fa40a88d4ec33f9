// Whiteboard elements: the element test, the defaults and merge of
// put_elements, the deletion mark, and the board order of the views.
#include "qm/surfaces/board.hpp"

#include "qm/json/fill.hpp"
#include "qm/json/number.hpp"
#include "qm/protocol/text.hpp"
#include "qm/surfaces/random_id.hpp"
#include "qm/surfaces/roots.hpp"
#include "qm/surfaces/values.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <unordered_map>

namespace qm::surfaces {

namespace {

constexpr std::string_view root_name = "elements";

constexpr std::array<std::string_view, 10> element_types = {
    "text", "line", "arrow", "image", "frame", "diamond", "ellipse", "freedraw", "selection", "rectangle",
};

// The largest seed and nonce the whiteboard clients draw (2^31 - 1), so that
// every client reads them as small integers.
constexpr std::uint64_t max_seed = 2147483647;

bool is_finite_number(const json::Value* v) {
  if (!v || !v->is_number()) return false;
  auto d = json::number_to_double(v->as_number()->text, json::DoubleRange::saturate);
  return d && std::isfinite(*d);
}

bool absent_null_or(const json::Value* v, bool (*test)(const json::Value*)) { return !v || v->is_null() || test(v); }

// Whether a record's member reads as set, the way the whiteboard's records
// are compared: absent, null, false, an empty string, array or object, and a
// number whose record_number is 0 (zero, or too large for a finite double:
// 1e400) are not. Unlike json::is_truthy, an overflowing number is unset.
bool record_truthy(const json::Value* v) {
  if (!v) return false;
  switch (v->kind()) {
    case json::Kind::null: return false;
    case json::Kind::boolean: return *v->as_bool();
    case json::Kind::number: return record_number(v) != 0.0;
    case json::Kind::string: return !v->as_string()->empty();
    case json::Kind::array: return !v->as_array()->empty();
    case json::Kind::object: return !v->as_object()->empty();
  }
  return false;
}

json::Value random_seed() { return json::Value(static_cast<std::int64_t>(random_u64() % max_seed + 1)); }

json::Value real(const char* text) { return json::Value(json::Number{text}); }

json::Value origin_point() { return json::Value(json::Array{json::Value(0), json::Value(0)}); }

void set_if_absent(json::Object& o, std::string_view key, json::Value value) {
  if (o.find(key) == o.end()) o.emplace(std::string(key), std::move(value));
}

// The defaults every element gets, in the clients' order; "groupIds" and
// "boundElements" also replace a null, which the clients cannot iterate.
void apply_common_defaults(json::Object& e) {
  set_if_absent(e, "angle", json::Value(0));
  set_if_absent(e, "strokeColor", json::Value("#1e1e1e"));
  set_if_absent(e, "backgroundColor", json::Value("transparent"));
  set_if_absent(e, "fillStyle", json::Value("solid"));
  set_if_absent(e, "strokeWidth", json::Value(2));
  set_if_absent(e, "strokeStyle", json::Value("solid"));
  set_if_absent(e, "roughness", json::Value(1));
  set_if_absent(e, "opacity", json::Value(100));
  if (const json::Value* g = member(e, "groupIds"); !g || g->is_null()) {
    e.insert_or_assign("groupIds", json::Value::array());
  }
  set_if_absent(e, "frameId", nullptr);
  set_if_absent(e, "roundness", nullptr);
  if (const json::Value* b = member(e, "boundElements"); !b || b->is_null()) {
    e.insert_or_assign("boundElements", json::Value::array());
  }
  set_if_absent(e, "link", nullptr);
  set_if_absent(e, "locked", false);
  set_if_absent(e, "isDeleted", false);
}

void apply_type_defaults(json::Object& e, const json::Object& incoming) {
  const json::Value* type_member = member(e, "type");
  if (!type_member || !type_member->is_string()) return;
  const std::string& type = *type_member->as_string();
  if (type == "text") {
    set_if_absent(e, "text", json::Value(""));
    set_if_absent(e, "fontSize", json::Value(20));
    set_if_absent(e, "fontFamily", json::Value(1));
    set_if_absent(e, "textAlign", json::Value("left"));
    set_if_absent(e, "verticalAlign", json::Value("top"));
    set_if_absent(e, "lineHeight", real("1.25"));
    set_if_absent(e, "containerId", nullptr);
    set_if_absent(e, "autoResize", true);
    set_if_absent(e, "originalText", *member(e, "text"));
  } else if (type == "freedraw") {
    set_if_absent(e, "points", json::Value(json::Array{origin_point()}));
    set_if_absent(e, "pressures", json::Value::array());
    set_if_absent(e, "simulatePressure", true);
    set_if_absent(e, "lastCommittedPoint", nullptr);
  } else if (type == "line" || type == "arrow") {
    set_if_absent(e, "startBinding", nullptr);
    set_if_absent(e, "endBinding", nullptr);
    set_if_absent(e, "lastCommittedPoint", nullptr);
    set_if_absent(e, "startArrowhead", nullptr);
    // An arrow sent with "endArrowhead": null keeps its plain end.
    if (type == "arrow" && !member(incoming, "endArrowhead")) {
      set_if_absent(e, "endArrowhead", json::Value("arrow"));
    } else {
      set_if_absent(e, "endArrowhead", nullptr);
    }
    const json::Value* w = member(e, "width");
    const json::Value* h = member(e, "height");
    set_if_absent(e, "points", json::Value(json::Array{
                                   origin_point(),
                                   json::Value(json::Array{w ? *w : json::Value(), h ? *h : json::Value()})}));
  }
}

// The element to write for one incoming element, given the stored value
// under its id (or none).
json::Object build_element(const json::Object& incoming, const json::Value* stored, std::uint64_t now) {
  json::Object e = incoming;
  // A client that rewrites an element without its seed or nonce keeps the
  // stored ones: the seed fixes the element's hand-drawn look, and the
  // inherited nonce makes a rewrite at the stored version lose the merge.
  if (const json::Object* s = stored ? stored->as_object() : nullptr; s && !s->empty()) {
    for (std::string_view key : {"seed", "versionNonce"}) {
      if (const json::Value* v = member(*s, key)) set_if_absent(e, key, *v);
    }
  }
  apply_common_defaults(e);
  if (!member(e, "seed")) e.emplace("seed", random_seed());
  if (!member(e, "versionNonce")) e.emplace("versionNonce", random_seed());
  set_if_absent(e, "updated", json::Value(now));
  apply_type_defaults(e, incoming);
  return e;
}

// Whether the built element replaces the stored value under its id.
bool wins_over(const json::Value& built, const json::Value* stored, std::string_view id) {
  if (!stored || !is_valid_element(*stored, id)) return true;
  const double built_version = record_number(built.find("version"));
  const double stored_version = record_number(stored->find("version"));
  if (built_version != stored_version) return built_version > stored_version;
  return record_number(built.find("versionNonce")) > record_number(stored->find("versionNonce"));
}

}  // namespace

bool is_valid_element(const json::Value& value, std::optional<std::string_view> expected_id) {
  const json::Object* o = value.as_object();
  if (!o) return false;
  const json::Value* id = member(*o, "id");
  if (!id || !id->is_string() || id->as_string()->empty()) return false;
  if (expected_id && *id->as_string() != *expected_id) return false;
  const json::Value* type = member(*o, "type");
  if (!type || !type->is_string()) return false;
  if (std::find(element_types.begin(), element_types.end(), *type->as_string()) == element_types.end()) return false;
  for (std::string_view key : {"x", "y", "width", "height", "version"}) {
    if (!is_finite_number(member(*o, key))) return false;
  }
  if (!absent_null_or(member(*o, "angle"), is_finite_number)) return false;
  if (!absent_null_or(member(*o, "versionNonce"), is_finite_number)) return false;
  if (!absent_null_or(member(*o, "isDeleted"), [](const json::Value* v) { return v->is_bool(); })) return false;
  if (!absent_null_or(member(*o, "index"), [](const json::Value* v) { return v->is_string(); })) return false;
  return true;
}

std::vector<json::Value> list_elements(std::vector<std::pair<std::string, json::Value>> entries) {
  std::vector<json::Value> out;
  out.reserve(entries.size());
  for (auto& [key, value] : entries)
    if (is_valid_element(value, key)) out.push_back(std::move(value));
  auto index_of = [](const json::Value& e) { return e.find_string("index"); };
  std::stable_sort(out.begin(), out.end(), [&](const json::Value& a, const json::Value& b) {
    const std::string* ia = index_of(a);
    const std::string* ib = index_of(b);
    if ((ia != nullptr) != (ib != nullptr)) return ia != nullptr;
    if (ia && *ia != *ib) return *ia < *ib;  // std::string compares bytes unsigned
    return *a.find_string("id") < *b.find_string("id");
  });
  return out;
}

std::vector<json::Value> read_board_elements(const ycrdt::Txn& txn) {
  return list_elements(read_root_map(txn, root_name));
}

std::vector<json::Value> read_live_board_elements(const ycrdt::Txn& txn) {
  std::vector<json::Value> out = read_board_elements(txn);
  std::erase_if(out, [](const json::Value& e) { return record_truthy(e.find("isDeleted")); });
  return out;
}

SurfaceResult<std::uint64_t> put_board_elements(std::uint64_t now, ycrdt::WriteTxn& txn,
                                                const std::vector<json::Object>& elements) {
  // Every decision is taken against the board as it was before this call:
  // two incoming elements with one id are each judged against the stored one.
  std::unordered_map<std::string, json::Value> stored;
  for (auto& [key, value] : read_root_map(txn, root_name)) stored.insert_or_assign(std::move(key), std::move(value));
  auto stored_under = [&](const json::Value* id) -> const json::Value* {
    if (!id || !id->is_string()) return nullptr;
    auto it = stored.find(*id->as_string());
    return it == stored.end() ? nullptr : &it->second;
  };

  std::vector<json::Value> winners;
  for (const json::Object& incoming : elements) {
    const json::Value* prior = stored_under(member(incoming, "id"));
    json::Value built(build_element(incoming, prior, now));
    // A built element can still fail, e.g. with a string nonce inherited
    // from a malformed stored entry.
    if (!is_valid_element(built)) continue;
    if (wins_over(built, prior, *built.find_string("id"))) winners.push_back(std::move(built));
  }

  auto map = get_root_map(txn, root_name);
  if (!map) return map.error();
  // Written over the stored element, so that what it inherits (a peer's
  // BigInt seed or nonce) and every member it repeats unchanged keep their
  // stored values exactly.
  for (const json::Value& e : winners) rewrite_record(txn, *map, *e.find_string("id"), *e.as_object());
  return static_cast<std::uint64_t>(winners.size());
}

SurfaceResult<json::Value> delete_board_element(std::uint64_t now, ycrdt::WriteTxn& txn, std::string_view id) {
  auto map = get_root_map(txn, root_name);
  if (!map) return map.error();
  std::optional<json::Value> current = read_map_value(txn, *map, id);
  if (!current || !is_valid_element(*current, id)) {
    return fail(fill("no such element on the board: {}", protocol::quote_echo(id)));
  }
  // The next version always wins the merge, also beyond 2^53.
  auto version = next_integer_above(record_number(current->find("version")));
  if (!version) {
    return fail(fill("the element {} is at the largest version and cannot be marked deleted",
                     protocol::quote_echo(id)));
  }
  json::Object marked = *current->as_object();
  marked.insert_or_assign("isDeleted", true);
  marked.insert_or_assign("version", std::move(*version));
  // Merged as put_elements would merge it, but written over the stored
  // record so that the members the mark leaves alone stay as stored.
  json::Value built(build_element(marked, &*current, now));
  if (is_valid_element(built) && wins_over(built, &*current, id)) rewrite_record(txn, *map, id, *built.as_object());
  return json::Value(nullptr);
}

std::optional<std::string> check_put_elements(const json::Array& elements) {
  for (const json::Value& e : elements) {
    if (!is_valid_element(e)) {
      const std::string shown = json_text(json::Value(json::Array{e}));
      return fill("not a board element: {}", protocol::cut_echo(shown));
    }
  }
  if (elements.empty()) return std::string("not a board element: []");
  for (const json::Value& e : elements) {
    const std::string* id = e.find_string("id");
    const std::size_t n = id ? char_count(*id) : 0;
    if (n < 1 || n > 128) {
      return fill("{} `{}` holds {} to {} characters, not {}", "put_elements", "elements[].id", 1, 128, n);
    }
  }
  return std::nullopt;
}

}  // namespace qm::surfaces
