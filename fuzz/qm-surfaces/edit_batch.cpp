// Feeds a client's JSON to the edit-op reader and applies what it accepts
// to a document that already holds text, rows and state, then reads every
// view back. The first byte picks the surface kind, the rest is the "ops"
// array (or, for the views, their parameters). Nothing may crash, every
// refusal must be framed, and the views must hand out writable JSON.
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/surfaces/apply.hpp"
#include "qm/surfaces/edit_op.hpp"
#include "qm/surfaces/roots.hpp"
#include "qm/surfaces/views.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view kinds[] = {"markdown", "html",  "html-ab12cd34", "readme", "composer",
                                      "sheet",    "db",    "board",         "kanban", "markdown-0000zzzz"};
constexpr std::string_view views[] = {"text", "app_state", "stage", "sheet", "database", "row_body", "authors",
                                      "peers", "pages", "nope", "elements", "live_elements", "cards", "columns"};

void seed(ycrdt::Doc& doc) {
  auto txn = doc.write_txn();
  for (std::string_view root : {"markdown", "html", "post:p"}) {
    auto text = qm::surfaces::get_or_create_text_root(txn, root);
    text->insert(txn, 0, "a\xF0\x9F\x98\x80" "b cat cat");
  }
  auto rows = qm::surfaces::get_root_map(txn, "rows");
  qm::surfaces::insert_json(txn, *rows, "d|r", qm::json::Value::object());
  auto state = qm::surfaces::get_root_map(txn, "state");
  qm::surfaces::insert_json(txn, *state, "k", qm::json::Value(1.5));
  auto elements = qm::surfaces::get_root_map(txn, "elements");
  qm::surfaces::insert_json(txn, *elements, "e",
                            *qm::json::parse(R"({"id":"e","type":"line","x":0,"y":0,"width":1,"height":2,)"
                                             R"("version":1e300,"versionNonce":3})"));
  auto cards = qm::surfaces::get_root_map(txn, "cards");
  qm::surfaces::insert_json(txn, *cards, "c",
                            *qm::json::parse(R"({"id":"c","column":"k","order":1,"text":"","assignee":"",)"
                                             R"("updated":5,"by":"x"})"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view kind = kinds[data[0] % std::size(kinds)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto value = qm::json::parse(text);
  if (!value) return 0;

  ycrdt::DocOptions options;
  options.client_id = 1;
  ycrdt::Doc doc(options);
  seed(doc);

  if (const auto* ops = value->as_array()) {
    auto parsed = qm::surfaces::read_edit_ops(*ops, kind);
    if (!parsed) {
      if (parsed.error().message.rfind("op ", 0) != 0) std::abort();
    } else {
      std::optional<std::string> post = (data[0] & 0x80) ? std::optional<std::string>("p") : std::nullopt;
      qm::surfaces::EditContext ctx;
      ctx.kind = std::string(kind);
      ctx.open_post = &post;
      auto txn = doc.write_txn();
      for (const auto& op : *parsed) {
        auto r = qm::surfaces::apply_edit_op(txn, ctx, op);
        if (!r) break;
        (void)qm::json::write(*r);
      }
      txn.commit();
    }
  }
  for (std::string_view view : views) {
    auto v = qm::surfaces::read_view(doc, kind, std::string("p"), view, *value);
    if (v) {
      const std::string out = qm::json::write(*v);
      if (!qm::json::parse(out)) std::abort();
    }
  }
  return 0;
}
