// The view table: names, kind guards, refusal texts, and the values of the
// views of text, app state, stage, sheet, databases, row bodies and authors.
// The views of pages, versions, outlines, whiteboard elements, kanban cards
// and columns, and composer posts take their values from their own modules
// (pages, versions, outline, html, board, kanban, composer) once their kind
// guard has passed.
#include "qm/surfaces/views.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/protocol/text.hpp"
#include "qm/surfaces/board.hpp"
#include "qm/surfaces/composer.hpp"
#include "qm/surfaces/html.hpp"
#include "qm/surfaces/kanban.hpp"
#include "qm/surfaces/outline.hpp"
#include "qm/surfaces/pages.hpp"
#include "qm/surfaces/roots.hpp"
#include "qm/surfaces/values.hpp"
#include "qm/surfaces/versions.hpp"

namespace qm::surfaces {

const std::string_view view_names[16] = {
    "text",     "app_state", "stage",    "sheet", "database", "row_body", "authors", "peers",
    "elements", "live_elements", "cards", "columns", "pages", "versions", "posts",  "outline",
};

namespace {

using protocol::ErrorCode;
using protocol::make_error;
using protocol::repr_quote;

std::string template_a(std::string_view action, std::string_view kind, std::string_view where,
                       std::string_view open_kind) {
  return fill("cannot {} on the {} document: {} Open it with kind={}.", action, repr_quote(kind), where,
              repr_quote(open_kind));
}

std::string template_b(std::string_view action, std::string_view kind) {
  return fill("cannot {} on the {} document: open the room's databases with kind='db'.", action, repr_quote(kind));
}

bool is_main_page(std::string_view kind) { return kind == "html" || kind == "markdown"; }

bool has_outline(std::string_view kind) {
  return kind == "readme" || kind == "markdown" || kind == "html" || kind == "board" ||
         protocol::page_variant_suffix(kind, "markdown") || protocol::page_variant_suffix(kind, "html");
}

// The kind guard of a view that another module answers: the refusal text,
// or nothing when the view belongs to the kind.
std::optional<std::string> module_view_guard(std::string_view view, std::string_view kind) {
  if (view == "pages") {
    if (is_main_page(kind)) return std::nullopt;
    return fill(
        "the page list lives in the main HTML page (--kind html) or the main Doc (--kind markdown), not the {} "
        "document",
        repr_quote(kind));
  }
  if (view == "outline") {
    if (has_outline(kind)) return std::nullopt;
    return fill("the {} surface has no outline", repr_quote(kind));
  }
  if (view == "versions") {
    if (protocol::is_html_kind(kind)) return std::nullopt;
    return fill(
        "cannot list versions on the {} document: versions belong to an HTML page (--kind html or html-<id>)",
        repr_quote(kind));
  }
  if (view == "elements" || view == "live_elements") {
    if (kind == "board") return std::nullopt;
    return template_a("read elements", kind, "elements live on the board.", "board");
  }
  if (view == "cards" || view == "columns") {
    if (kind == "kanban") return std::nullopt;
    return template_a(view == "cards" ? "read cards" : "read columns", kind, "cards live on the kanban.", "kanban");
  }
  // "posts"
  if (kind == "composer") return std::nullopt;
  return fill("cannot list posts on the {} document: posts live on the composer. Open it with kind='composer'.",
              repr_quote(kind));
}

bool is_module_view(std::string_view view) {
  return view == "pages" || view == "versions" || view == "outline" || view == "elements" ||
         view == "live_elements" || view == "cards" || view == "columns" || view == "posts";
}

json::Value object_of_maps(const ycrdt::Txn& txn, std::initializer_list<std::string_view> names) {
  json::Object out;
  for (std::string_view name : names) out.emplace(std::string(name), root_map_object(txn, name));
  return json::Value(std::move(out));
}

protocol::Result<json::Value> row_body(const ycrdt::Txn& txn, const json::Value& params) {
  const std::string* db = params.find_string("db");
  if (!db) return protocol::invalid_op("`db` is missing or not a str");
  const std::string* row = params.find_string("row");
  if (!row) return protocol::invalid_op("`row` is missing or not a str");
  auto bodies = find_root_map(txn, "bodies");
  if (!bodies) return json::Value(nullptr);
  auto body = map_nested_text(txn, *bodies, fill("{}|{}", *db, *row));
  if (!body) return json::Value(nullptr);
  return json::Value(body->to_string(txn));
}

json::Value authors(const ycrdt::Txn& txn) {
  json::Object out;
  for (auto& [key, value] : read_root_map(txn, "authors"))
    if (value.is_object()) out.insert_or_assign(std::move(key), std::move(value));
  return json::Value(std::move(out));
}

}  // namespace

std::optional<protocol::ErrorBody> write_text_view(const ycrdt::Doc& doc, std::string_view kind,
                                                   const std::optional<std::string>& open_post, std::string& out) {
  auto root = text_root_for_kind(kind, open_post, "read text");
  if (!root) return protocol::invalid_op(root.error().message);
  const ycrdt::ReadTxn txn = doc.read_txn();
  out.push_back('"');
  write_root_text_escaped(txn, *root, out);
  out.push_back('"');
  return std::nullopt;
}

protocol::Result<json::Value> read_view(const ycrdt::Doc& doc, std::string_view kind,
                                        const std::optional<std::string>& open_post, std::string_view view,
                                        const json::Value& params) {
  const ycrdt::ReadTxn txn = doc.read_txn();

  if (view == "text") {
    auto root = text_root_for_kind(kind, open_post, "read text");
    if (!root) return protocol::invalid_op(root.error().message);
    return json::Value(read_root_text(txn, *root));
  }
  if (view == "app_state") {
    if (!protocol::is_html_kind(kind))
      return protocol::invalid_op(fill("page state belongs to the HTML page, not the {} document", repr_quote(kind)));
    return root_map_object(txn, "state");
  }
  if (view == "stage") {
    if (!protocol::is_text_or_board_kind(kind)) {
      return protocol::invalid_op(fill(
          "cannot read the stage on the {} document: only the HTML page, the board and the Doc have a stage",
          repr_quote(kind)));
    }
    return root_map_object(txn, "stage");
  }
  if (view == "sheet") {
    if (kind != "sheet")
      return protocol::invalid_op(fill("cannot read the sheet on the {} document: open the sheet with kind='sheet'.",
                         repr_quote(kind)));
    return object_of_maps(txn, {"cells", "cols", "rows"});
  }
  if (view == "database") {
    if (kind != "db") return protocol::invalid_op(template_b("read the databases", kind));
    return object_of_maps(txn, {"cells", "dbs", "props", "rows", "views"});
  }
  if (view == "row_body") {
    if (kind != "db") return protocol::invalid_op(fill("row_body belongs to the db surface, not {}", repr_quote(kind)));
    return row_body(txn, params);
  }
  if (view == "authors") return authors(txn);
  if (view == "peers") {
    return make_error(ErrorCode::unsupported_op, "the peers view is the runtime's, not a document's");
  }
  if (is_module_view(view)) {
    if (auto refusal = module_view_guard(view, kind)) return protocol::invalid_op(std::move(*refusal));
    if (view == "elements") return json::Value(read_board_elements(txn));
    if (view == "live_elements") return json::Value(read_live_board_elements(txn));
    if (view == "cards") return list_cards(read_root_map(txn, "cards"));
    if (view == "columns") return list_columns(read_root_map(txn, "columns"));
    if (view == "pages") return json::Value(read_page_list(txn, kind));
    if (view == "versions") return json::Value(list_versions(read_root_map(txn, "versions")));
    if (view == "posts") return json::Value(list_posts(read_root_map(txn, "posts")));
    // "outline"
    if (kind == "board") return board_outline_of(txn);
    if (protocol::is_html_kind(kind)) return html_outline(read_root_text(txn, "html"));
    return markdown_outline(read_root_text(txn, "markdown"));
  }
  return protocol::invalid_op(fill("no view {}", repr_quote(protocol::cut_echo(view))));
}

}  // namespace qm::surfaces
