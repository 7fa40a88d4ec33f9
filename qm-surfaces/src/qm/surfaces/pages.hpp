// Pages of the main HTML page and the main Doc.
//
// The documents of kind "html" and "markdown" list their pages in the root
// map "pages": page id (8 characters of a-z and 0-9) -> record {"title",
// "order", "created", "by", and optionally "parent" and "icon"}. Every page
// is a document of its own, opened as the page variant of the main kind
// ("html-k3j5x9a2"). Pages nest one level deep: a page may name a top-level
// page as its parent, and a deeper or broken parent is listed as none, so
// that readers never see a deeper tree than writers may build.
//
// The listing is what the "pages" view shows and what the room digest reads:
// call `list_pages` over the map's entries, or `read_page_list` inside a
// read transaction.
#pragma once

#include "qm/json/value.hpp"
#include "qm/surfaces/edit_op.hpp"
#include "qm/surfaces/outcome.hpp"

#include "ycrdt/doc.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::surfaces {

// The title a page gets when it has none worth showing.
inline constexpr std::string_view untitled_page = "Untitled page";

// True for a page id: exactly 8 bytes of a-z and 0-9.
bool is_page_id(std::string_view id);

// The pages, each a JSON object with "by", "created", "icon", "id", "kind"
// (main kind, "-", id), "order", "parent" (a top-level page's id or null) and
// "title", sorted by page_order. Entries whose key is no page id or whose
// value is no object are left out; members of the wrong type take their
// defaults. `entries` in any order (as read_root_map gives them), `kind` the
// main kind ("html" or "markdown"). Never fails.
json::Array list_pages(const std::vector<std::pair<std::string, json::Value>>& entries, std::string_view kind);

// list_pages over the document's "pages" map, without creating it.
json::Array read_page_list(const ycrdt::Txn& txn, std::string_view kind);

// (order, created, id) of a listed page: the numbers as doubles (0 when
// absent, unreadable or not finite), the id "" when not a string.
struct PageSortKey {
  double order = 0;
  double created = 0;
  std::string id;
};
PageSortKey page_sort_key(const json::Value& entry);

// True when page `a` sorts before `b`: by order, then creation time (both in
// the total order of doubles), then id bytewise.
bool page_order(const json::Value& a, const json::Value& b);

// The ids of the listed entries whose "parent" is null or names no id in
// `ids`, in list order.
std::vector<std::string> top_level_page_ids(const json::Array& entries, const std::vector<std::string>& ids);

// The add_page operation on the main page or Doc: a new page record under a
// fresh id, one after the largest order, nested under `parent` when that is a
// top-level page. Result: {"id", "kind", and the stored record}. Its cost
// does not grow with the number of pages: the parent is checked through a
// few lookups, and the largest order is read once per batch (kept in `ctx`).
SurfaceResult<json::Value> add_page(ycrdt::WriteTxn& txn, EditContext& ctx, const AddPage& op);

}  // namespace qm::surfaces
