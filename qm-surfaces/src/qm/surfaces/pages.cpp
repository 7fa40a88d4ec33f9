// The page list of the main HTML page and the main Doc, and add_page.
#include "qm/surfaces/pages.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/text.hpp"
#include "qm/surfaces/random_id.hpp"
#include "qm/surfaces/roots.hpp"
#include "qm/surfaces/values.hpp"
#include "qm/unicode/utf8.hpp"
#include "qm/unicode/whitespace.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

namespace qm::surfaces {

namespace {

// Names and titles shown to agents are kept to one short line.
constexpr std::size_t title_chars = 80;
constexpr std::size_t icon_chars = 8;
// Up to this magnitude a whole double is written as a JSON integer, which
// every peer reads back as one.
constexpr double exact_integer_limit = 9007199254740992.0;  // 2^53

std::string page_title(const json::Value* stored) {
  std::string title = stored && stored->is_string() ? protocol::one_line(*stored->as_string(), title_chars) : "";
  if (title.empty()) title = untitled_page;
  return title;
}

// The icon without any white space, at most 8 characters.
std::string page_icon(const json::Value* stored) {
  if (!stored || !stored->is_string()) return {};
  std::string icon;
  std::size_t kept = 0;
  unicode::for_each_char(*stored->as_string(), [&](const unicode::Char& c) {
    if (kept == icon_chars || unicode::is_white_space_or_separator(c.cp)) return;
    unicode::append_utf8(icon, c.cp);
    ++kept;
  });
  return icon;
}

json::Value number_or_zero(const json::Value* stored) {
  if (stored && stored->is_number()) return *stored;
  return json::Value(0);
}

// One listed page under the first parent rule (a parent must look like a
// page id other than the page's own).
json::Value page_entry(const std::string& id, const json::Object& record, std::string_view kind) {
  auto find = [&](std::string_view key) -> const json::Value* {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &it->second;
  };
  const json::Value* by = find("by");
  const json::Value* parent = find("parent");
  json::Object entry;
  entry.emplace("by", by && by->is_string() ? *by : json::Value(""));
  entry.emplace("created", number_or_zero(find("created")));
  entry.emplace("icon", json::Value(page_icon(find("icon"))));
  entry.emplace("id", json::Value(id));
  entry.emplace("kind", json::Value(fill("{}-{}", kind, id)));
  entry.emplace("order", number_or_zero(find("order")));
  const bool parent_ok = parent && parent->is_string() && is_page_id(*parent->as_string()) && *parent->as_string() != id;
  entry.emplace("parent", parent_ok ? *parent : json::Value(nullptr));
  entry.emplace("title", json::Value(page_title(find("title"))));
  return json::Value(std::move(entry));
}

const std::string* entry_string(const json::Value& entry, std::string_view key) { return entry.find_string(key); }

// A finite double for a listed number; none when it cannot count.
std::optional<double> finite_number(const json::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  auto d = v->as_number()->to_double(json::DoubleRange::saturate);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return *d;
}

// The order as written: an integer while it is whole and exact in every
// peer, otherwise the shortest real that reads back as the same double.
json::Value order_value(double order) {
  if (!std::isfinite(order)) return json::Value(nullptr);
  if (order == std::trunc(order) && std::fabs(order) <= exact_integer_limit) {
    return json::Value(static_cast<std::int64_t>(order));
  }
  return json::Value(json::Number{float_text(order)});
}

bool key_less(const PageSortKey& a, const PageSortKey& b) {
  if (total_order_less(a.order, b.order)) return true;
  if (total_order_less(b.order, a.order)) return false;
  if (total_order_less(a.created, b.created)) return true;
  if (total_order_less(b.created, a.created)) return false;
  return a.id < b.id;
}

// The record of a listed page: the map's entry under a page id, as a JSON
// object; none when the key is no page id or its value is no object.
std::optional<json::Object> listed_record(const ycrdt::Txn& txn, const ycrdt::MapRef& map, std::string_view id) {
  if (!is_page_id(id)) return std::nullopt;
  auto value = read_map_value(txn, map, id);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value->as_object());
}

// The parent a page names under the first parent rule (a page id other than
// its own); none otherwise.
std::optional<std::string> named_parent(const json::Object& record, std::string_view id) {
  auto it = record.find("parent");
  if (it == record.end() || !it->second.is_string()) return std::nullopt;
  const std::string& parent = *it->second.as_string();
  if (!is_page_id(parent) || parent == id) return std::nullopt;
  return parent;
}

// True when `id` is listed with no parent, as list_pages lists it: a page
// whose named parent is missing or is itself nested is top-level. Reads at
// most three records.
bool is_top_level_page(const ycrdt::Txn& txn, const ycrdt::MapRef& map, std::string_view id) {
  auto record = listed_record(txn, map, id);
  if (!record) return false;
  auto parent = named_parent(*record, id);
  if (!parent) return true;
  auto parent_record = listed_record(txn, map, *parent);
  if (!parent_record) return true;
  auto grandparent = named_parent(*parent_record, *parent);
  return grandparent && listed_record(txn, map, *grandparent);
}

// The order a listed page counts with, as list_pages reads it: a finite
// number, 0 for an absent or non-numeric one, none for a number that does
// not read as a finite double or for an entry that is not listed. `plain`
// is the entry's plain value, read in place; other entries are read through
// their JSON.
std::optional<double> listed_order(const ycrdt::Txn& txn, const ycrdt::MapRef& map, const std::string& key,
                                   const ycrdt::Any* plain) {
  if (!is_page_id(key)) return std::nullopt;
  if (plain) {
    if (plain->kind() != ycrdt::Any::Kind::Object) return std::nullopt;
    const ycrdt::Any* order = nullptr;
    for (const auto& [name, member] : plain->as_object())
      if (name == "order") order = &member;  // a later member of the same name wins
    if (!order) return 0.0;
    switch (order->kind()) {
      case ycrdt::Any::Kind::Integer: return static_cast<double>(order->as_integer());
      case ycrdt::Any::Kind::Real: return std::isfinite(order->as_real()) ? order->as_real() : 0.0;
      default: return 0.0;
    }
  }
  const auto record = read_map_value(txn, map, key);
  if (!record || !record->is_object()) return std::nullopt;
  const json::Value order = number_or_zero(record->find("order"));
  return finite_number(&order);
}

// The largest order among the listed pages; none when no page counts.
std::optional<double> largest_page_order(const ycrdt::Txn& txn, const ycrdt::MapRef& map) {
  std::optional<double> largest;
  map.for_each_entry(txn, [&](const std::string& key, const ycrdt::Any* plain) {
    if (auto order = listed_order(txn, map, key, plain); order && (!largest || *order > *largest)) largest = order;
  });
  return largest;
}

}  // namespace

bool is_page_id(std::string_view id) { return id.size() == 8 && std::all_of(id.begin(), id.end(), is_lower_alnum); }

PageSortKey page_sort_key(const json::Value& entry) {
  PageSortKey key;
  key.order = record_number(entry.find("order"));
  key.created = record_number(entry.find("created"));
  if (const std::string* id = entry_string(entry, "id")) key.id = *id;
  return key;
}

bool page_order(const json::Value& a, const json::Value& b) { return key_less(page_sort_key(a), page_sort_key(b)); }

std::vector<std::string> top_level_page_ids(const json::Array& entries, const std::vector<std::string>& ids) {
  const std::unordered_set<std::string_view> known(ids.begin(), ids.end());
  std::vector<std::string> out;
  for (const json::Value& entry : entries) {
    const std::string* id = entry_string(entry, "id");
    if (!id) continue;
    const std::string* parent = entry_string(entry, "parent");
    if (!parent || !known.contains(*parent)) out.push_back(*id);
  }
  return out;
}

json::Array list_pages(const std::vector<std::pair<std::string, json::Value>>& entries, std::string_view kind) {
  json::Array pages;
  std::vector<std::string> ids;
  for (const auto& [key, value] : entries) {
    const json::Object* record = value.as_object();
    if (!record || !is_page_id(key)) continue;
    pages.push_back(page_entry(key, *record, kind));
    ids.push_back(key);
  }
  // The second parent rule: a parent that is not itself top-level (missing,
  // or nested in turn) is dropped, so the list is one level deep at most.
  const std::vector<std::string> top_ids = top_level_page_ids(pages, ids);
  const std::unordered_set<std::string_view> top(top_ids.begin(), top_ids.end());
  for (json::Value& page : pages) {
    const std::string* parent = entry_string(page, "parent");
    if (parent && !top.contains(*parent)) page.set("parent", json::Value(nullptr));
  }
  // page_order, with each page's key read once rather than per comparison.
  std::vector<std::pair<PageSortKey, std::size_t>> keyed;
  keyed.reserve(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) keyed.emplace_back(page_sort_key(pages[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
  json::Array sorted;
  sorted.reserve(pages.size());
  for (auto& [key, i] : keyed) sorted.push_back(std::move(pages[i]));
  return sorted;
}

json::Array read_page_list(const ycrdt::Txn& txn, std::string_view kind) {
  return list_pages(read_root_map(txn, "pages"), kind);
}

SurfaceResult<json::Value> add_page(ycrdt::WriteTxn& txn, EditContext& ctx, const AddPage& op) {
  auto map = get_root_map(txn, "pages");
  if (!map) return map.error();
  if (!ctx.page_orders_read) {
    ctx.largest_page_order = largest_page_order(txn, *map);
    ctx.page_orders_read = true;
  }
  const double order = ctx.largest_page_order ? *ctx.largest_page_order + 1 : 1;

  if (op.parent && !is_top_level_page(txn, *map, *op.parent)) {
    return fail(fill("no top-level page {} to nest under (one level only)", protocol::quote_echo(*op.parent)));
  }

  std::string title = protocol::one_line(op.title, title_chars);
  if (title.empty()) title = untitled_page;
  json::Object record;
  record.emplace("by", json::Value(op.by));
  record.emplace("created", json::Value(ctx.now));
  record.emplace("order", order_value(order));
  if (op.parent) record.emplace("parent", json::Value(*op.parent));
  record.emplace("title", json::Value(std::move(title)));

  const std::string id = random_id(8);
  insert_json(txn, *map, id, json::Value(record));
  if (!ctx.largest_page_order || order > *ctx.largest_page_order) ctx.largest_page_order = order;
  record.emplace("id", json::Value(id));
  record.emplace("kind", json::Value(fill("{}-{}", ctx.kind, id)));
  return json::Value(std::move(record));
}

}  // namespace qm::surfaces
