// The view table: each view's name, kind guard (with its refusal text) and
// reader; the values of the views of text, app state, stage, sheet,
// databases, row bodies and authors are read here.
// The views of pages, versions, outlines, whiteboard elements, kanban cards
// and columns, and composer posts take their values from their own modules
// (pages, versions, outline, html, board, kanban, composer) once their kind
// guard has passed.
#include "qm/surfaces/views.hpp"

#include <array>
#include <iterator>

#include "qm/json/fill.hpp"
#include "qm/json/write.hpp"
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

namespace {

using protocol::ErrorCode;
using protocol::make_error;
using protocol::repr_quote;

// Answers requests for a named view of a document from one constant table, where each entry pairs
// a name with an optional kind guard and a reader. read_view runs the guard first, so a view that
// does not fit the kind is refused before a transaction is opened; the reader then gets one read
// transaction together with the request. view_reads_document consults the same table to tell
// beforehand whether the document is needed at all. Text and outline also have direct writers that
// append to the caller's buffer instead of building a JSON value.
std::string template_a(std::string_view action, std::string_view kind, std::string_view where,
                       std::string_view open_kind) {
  return fill("cannot {} on the {} document: {} Open it with kind={}.", action, repr_quote(kind), where,
              repr_quote(open_kind));
}

std::string template_b(std::string_view action, std::string_view kind) {
  return fill("cannot {} on the {} document: open the room's databases with kind='db'.", action, repr_quote(kind));
}

// Exact names only: a page kind such as html-<id> is not a main page, so pages_guard refuses it.
bool is_main_page(std::string_view kind) { return kind == "html" || kind == "markdown"; }

// Used by both outline_guard and writes_outline_view, so a kind added here is accepted by the
// table and by the direct writer. Such a kind also needs a matching branch in read_outline and
// outline_source, which take every kind that is neither board nor HTML from the "markdown" root.
bool has_outline(std::string_view kind) {
  return kind == "readme" || kind == "markdown" || kind == "html" || kind == "board" ||
         protocol::page_variant_suffix(kind, "markdown") || protocol::page_variant_suffix(kind, "html");
}

// The kind guards: the refusal text ("invalid_op"), or nothing when the
// view belongs to the kind.
using Refusal = std::optional<std::string>;

Refusal app_state_guard(std::string_view kind) {
  if (protocol::is_html_kind(kind)) return std::nullopt;
  return fill("page state belongs to the HTML page, not the {} document", repr_quote(kind));
}

Refusal stage_guard(std::string_view kind) {
  if (protocol::is_text_or_board_kind(kind)) return std::nullopt;
  return fill("cannot read the stage on the {} document: only the HTML page, the board and the Doc have a stage",
              repr_quote(kind));
}

Refusal sheet_guard(std::string_view kind) {
  if (kind == "sheet") return std::nullopt;
  return fill("cannot read the sheet on the {} document: open the sheet with kind='sheet'.", repr_quote(kind));
}

Refusal database_guard(std::string_view kind) {
  if (kind == "db") return std::nullopt;
  return template_b("read the databases", kind);
}

Refusal row_body_guard(std::string_view kind) {
  if (kind == "db") return std::nullopt;
  return fill("row_body belongs to the db surface, not {}", repr_quote(kind));
}

Refusal pages_guard(std::string_view kind) {
  if (is_main_page(kind)) return std::nullopt;
  return fill(
      "the page list lives in the main HTML page (--kind html) or the main Doc (--kind markdown), not the {} "
      "document",
      repr_quote(kind));
}

Refusal outline_guard(std::string_view kind) {
  if (has_outline(kind)) return std::nullopt;
  return fill("the {} surface has no outline", repr_quote(kind));
}

Refusal versions_guard(std::string_view kind) {
  if (protocol::is_html_kind(kind)) return std::nullopt;
  return fill("cannot list versions on the {} document: versions belong to an HTML page (--kind html or html-<id>)",
              repr_quote(kind));
}

Refusal elements_guard(std::string_view kind) {
  if (kind == "board") return std::nullopt;
  return template_a("read elements", kind, "elements live on the board.", "board");
}

Refusal cards_guard(std::string_view kind) {
  if (kind == "kanban") return std::nullopt;
  return template_a("read cards", kind, "cards live on the kanban.", "kanban");
}

Refusal columns_guard(std::string_view kind) {
  if (kind == "kanban") return std::nullopt;
  return template_a("read columns", kind, "cards live on the kanban.", "kanban");
}

Refusal posts_guard(std::string_view kind) {
  if (kind == "composer") return std::nullopt;
  return fill("cannot list posts on the {} document: posts live on the composer. Open it with kind='composer'.",
              repr_quote(kind));
}

// Builds one object with a member for each root map named. All maps are read through the same
// transaction, so cells, rows and the others belong to the same state of the document.
json::Value object_of_maps(const ycrdt::Txn& txn, std::initializer_list<std::string_view> names) {
  json::Object out;
  for (std::string_view name : names) out.emplace(std::string(name), root_map_object(txn, name));
  return json::Value(std::move(out));
}

// Tells bad requests from missing content: a parameter that is absent or no string is an error,
// while a document without the "bodies" map or without a text for this row gives null.
protocol::Result<json::Value> row_body(const ycrdt::Txn& txn, const json::Value& params) {
  const std::string* db = params.find_string("db");
  if (!db) return protocol::invalid_op("`db` is missing or not a str");
  const std::string* row = params.find_string("row");
  if (!row) return protocol::invalid_op("`row` is missing or not a str");
  auto bodies = find_root_map(txn, "bodies");
  if (!bodies) return json::Value(nullptr);
  // Bodies are keyed by database and row joined with a bar: db "d1" and row "r7" look up "d1|r7".
  auto body = map_nested_text(txn, *bodies, fill("{}|{}", *db, *row));
  if (!body) return json::Value(nullptr);
  return json::Value(body->to_string(txn));
}

json::Value authors(const ycrdt::Txn& txn) {
  json::Object out;
  // The list is a temporary that lives until the loop ends, so keys and values can be moved out of
  // it. Entries whose value is not an object are dropped.
  for (auto& [key, value] : read_root_map(txn, "authors"))
    if (value.is_object()) out.insert_or_assign(std::move(key), std::move(value));
  return json::Value(std::move(out));
}

// What a reader sees: the document under one read transaction and the
// request.
struct ViewInput {
  // These members refer to values owned by read_view and its caller, so a ViewInput must not be
  // kept after the reader returns.
  const ycrdt::Txn& txn;
  std::string_view kind;
  const std::optional<std::string>& open_post;
  const json::Value& params;
};

// Has no guard in the table because the answer depends on the open post as well as the kind;
// text_root_for_kind decides on both, and its message becomes the refusal.
protocol::Result<json::Value> read_text(const ViewInput& in) {
  auto root = text_root_for_kind(in.kind, in.open_post, "read text");
  if (!root) return protocol::invalid_op(root.error().message);
  return json::Value(read_root_text(in.txn, *root));
}

// A named function and not a lambda in the table, because view_reads_document recognises this view
// by comparing the reader's address; the same holds for read_text.
protocol::Result<json::Value> read_peers(const ViewInput&) {
  return make_error(ErrorCode::unsupported_op, "the peers view is the runtime's, not a document's");
}

// Relies on outline_guard having passed: what is left after board and the HTML kinds is then
// readme, markdown or a markdown page, which all read the "markdown" root.
protocol::Result<json::Value> read_outline(const ViewInput& in) {
  if (in.kind == "board") return board_outline_of(in.txn);
  if (protocol::is_html_kind(in.kind)) return html_outline(read_root_text(in.txn, "html"));
  return markdown_outline(read_root_text(in.txn, "markdown"));
}

// One view: its name, the kind guard that runs before anything is read
// (none: the view suits every kind, or its reader refuses by itself), and
// its reader.
struct ViewEntry {
  std::string_view name;
  // Returns the refusal text, or nothing to let the view through. It may be null, so both places
  // that call it test the pointer first.
  Refusal (*guard)(std::string_view kind);
  // A plain function pointer, so the lambdas in the table must not capture; whatever a reader
  // needs has to come through ViewInput.
  protocol::Result<json::Value> (*read)(const ViewInput& in);
};

// Lookups take the first entry with a matching name, so names must be unique. The order here is
// also the order of view_names, and a new entry requires the array size 16 there to change, or the
// initialisation does not compile.
constexpr ViewEntry VIEWS[] = {
    {"text", nullptr, &read_text},
    {"app_state", &app_state_guard, [](const ViewInput& in) -> protocol::Result<json::Value> {
       return root_map_object(in.txn, "state");
     }},
    {"stage", &stage_guard, [](const ViewInput& in) -> protocol::Result<json::Value> {
       return root_map_object(in.txn, "stage");
     }},
    {"sheet", &sheet_guard, [](const ViewInput& in) -> protocol::Result<json::Value> {
       return object_of_maps(in.txn, {"cells", "cols", "rows"});
     }},
    {"database", &database_guard, [](const ViewInput& in) -> protocol::Result<json::Value> {
       return object_of_maps(in.txn, {"cells", "dbs", "props", "rows", "views"});
     }},
    {"row_body", &row_body_guard, [](const ViewInput& in) { return row_body(in.txn, in.params); }},
    {"authors", nullptr, [](const ViewInput& in) -> protocol::Result<json::Value> { return authors(in.txn); }},
    // The IPC server answers "peers" from presence; a document has none.
    {"peers", nullptr, &read_peers},
    {"elements", &elements_guard, [](const ViewInput& in) -> protocol::Result<json::Value> {
       return json::Value(read_board_elements(in.txn));
     }},
    {"live_elements", &elements_guard, [](const ViewInput& in) -> protocol::Result<json::Value> {
       // Shares the guard of "elements", so both views are refused for the same kinds and with the
       // same text; only the reader differs.
       return json::Value(read_live_board_elements(in.txn));
     }},
    {"cards", &cards_guard, [](const ViewInput& in) -> protocol::Result<json::Value> {
       return list_cards(read_root_map(in.txn, "cards"));
     }},
    {"columns", &columns_guard, [](const ViewInput& in) -> protocol::Result<json::Value> {
       return list_columns(read_root_map(in.txn, "columns"));
     }},
    {"pages", &pages_guard, [](const ViewInput& in) -> protocol::Result<json::Value> {
       // The kind is passed on because the guard admits two of them, html and markdown.
       return json::Value(read_page_list(in.txn, in.kind));
     }},
    {"versions", &versions_guard, [](const ViewInput& in) -> protocol::Result<json::Value> {
       // Goes through list_versions, so readers see the same defaults and the same order that
       // saving and restoring work with.
       return json::Value(list_versions(read_root_map(in.txn, "versions")));
     }},
    {"posts", &posts_guard, [](const ViewInput& in) -> protocol::Result<json::Value> {
       return json::Value(list_posts(read_root_map(in.txn, "posts")));
     }},
    {"outline", &outline_guard, &read_outline},
};

// Derives the names from the table at compile time, so the public list cannot drift away from what
// read_view accepts.
constexpr std::array<std::string_view, std::size(VIEWS)> names_of_views() {
  std::array<std::string_view, std::size(VIEWS)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = VIEWS[i].name;
  return names;
}

}  // namespace

// The initialiser is a constant expression, so the array is filled before any dynamic
// initialisation runs and other static objects may read it.
const std::array<std::string_view, 16> view_names = names_of_views();

// Writes the page text straight into `out` as a quoted JSON string, without building a value
// first. The root is resolved before the first quote is added, so a refusal leaves `out`
// unchanged; an empty result means success.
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

// False when the reply can be given without the document: for an unknown view, for "peers", and
// wherever the guard or the text lookup refuses the kind. The conditions must stay in step with
// read_view, which gives the actual reply.
bool view_reads_document(std::string_view kind, std::string_view view) {
  for (const ViewEntry& entry : VIEWS) {
    if (entry.name != view) continue;
    if (entry.read == &read_peers) return false;
    if (entry.guard != nullptr && entry.guard(kind)) return false;
    // The text of the composer's open post, or a refusal without a look.
    if (entry.read == &read_text) return text_root_for_kind(kind, std::string(), "read text").has_value();
    return true;
  }
  return false;
}

// The board is left out because its outline is computed from the board's contents inside a
// transaction, while the direct writer works on a page text.
bool writes_outline_view(std::string_view kind) { return has_outline(kind) && kind != "board"; }

// Call it only for kinds that writes_outline_view accepts; the kind is not checked again here. The
// buffer is reserved for the full size plus REPLY_TAIL_ROOM in one go, and passing the full size
// to write_some asks for the whole text in one call.
void write_outline_view(const ycrdt::Doc& doc, std::string_view kind, std::string& out) {
  const std::unique_ptr<OutlineText> text = outline_text(outline_source(doc, kind), kind);
  out.reserve(out.size() + text->size() + REPLY_TAIL_ROOM);
  text->write_some(out, text->size());
}

// The source is returned as a string of its own and the transaction ends here, so outline_text can
// do the slower parsing without keeping the document open for reading.
std::string outline_source(const ycrdt::Doc& doc, std::string_view kind) {
  const ycrdt::ReadTxn txn = doc.read_txn();
  return read_root_text(txn, protocol::is_html_kind(kind) ? "html" : "markdown");
}

std::unique_ptr<OutlineText> outline_text(std::string source, std::string_view kind) {
  if (protocol::is_html_kind(kind)) return html_outline_text(source);
  return markdown_outline_text(std::move(source));
}

protocol::Result<json::Value> read_view(const ycrdt::Doc& doc, std::string_view kind,
                                        const std::optional<std::string>& open_post, std::string_view view,
                                        const json::Value& params) {
  for (const ViewEntry& entry : VIEWS) {
    if (entry.name != view) continue;
    if (entry.guard != nullptr) {
      // The guard needs only the kind, so a refusal costs no transaction.
      if (Refusal refusal = entry.guard(kind)) return protocol::invalid_op(std::move(*refusal));
    }
    const ycrdt::ReadTxn txn = doc.read_txn();
    // The reader returns a JSON value, which remains usable after the transaction closes on
    // return.
    return entry.read(ViewInput{txn, kind, open_post, params});
  }
  // The requested name comes from the caller and may be anything, so it is quoted before it goes
  // into the message.
  return protocol::invalid_op(fill("no view {}", protocol::quote_echo(view)));
}

}  // namespace qm::surfaces
