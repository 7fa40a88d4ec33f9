// The edit operations of text pages, the sheet, the databases and the app
// state, and the dispatch over all sixteen operations. The others (pages,
// versions, whiteboard elements, kanban cards and columns, composer posts)
// are applied by their own modules.
#include "qm/surfaces/apply.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/text.hpp"
#include "qm/surfaces/board.hpp"
#include "qm/surfaces/kanban.hpp"
#include "qm/surfaces/composer.hpp"
#include "qm/surfaces/pages.hpp"
#include "qm/surfaces/roots.hpp"
#include "qm/surfaces/text_position.hpp"
#include "qm/surfaces/values.hpp"
#include "qm/surfaces/versions.hpp"
#include "qm/unicode/utf8.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qm::surfaces {

namespace {

const std::optional<std::string>& open_post_of(const EditContext& ctx) {
  static const std::optional<std::string> none;
  return ctx.open_post ? *ctx.open_post : none;
}

std::uint32_t add_u32(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return static_cast<std::uint32_t>(s > 0xFFFFFFFFull ? 0xFFFFFFFFull : s);
}

SurfaceResult<json::Value> apply_append(ycrdt::WriteTxn& txn, EditContext& ctx, const Append& op) {
  auto text = open_text_root(txn, ctx.kind, open_post_of(ctx), "append text");
  if (!text) return text.error();
  const std::uint32_t end = text->length(txn);
  text->insert(txn, end, op.text);
  ctx.caret = add_u32(end, utf16_len(op.text));
  return json::Value(nullptr);
}

// The UTF-16 offset of the first occurrence of `needle` in the text's string
// runs, found run by run without building the text (a match never spans an
// embed or a nested type); none when it is not there.
std::optional<std::uint64_t> find_in_text(const ycrdt::Txn& txn, const ycrdt::TextRef& text, std::string_view needle) {
  if (needle.empty()) return 0;
  std::optional<std::uint64_t> found;
  // The end of the runs so far (since the last embed), shorter than the
  // needle and starting on a character: a match that starts there ends in
  // a later run.
  std::string carry;
  std::uint64_t carry_at = 0;  // its UTF-16 offset
  std::uint64_t at = 0;        // the UTF-16 offset of the current run
  const std::size_t keep = needle.size() - 1;
  text.for_each_run(txn, [&](std::string_view run, std::uint64_t units) {
    if (run.empty()) {
      carry.clear();
      at += units;
      return true;
    }
    if (!carry.empty()) {
      std::string join = carry;
      join.append(run.substr(0, std::min(run.size(), keep)));
      const std::size_t hit = join.find(needle);
      if (hit != std::string::npos && hit < carry.size()) {
        found = carry_at + utf16_len(std::string_view(join).substr(0, hit));
        return false;
      }
    }
    const std::size_t hit = run.find(needle);
    if (hit != std::string_view::npos) {
      found = at + utf16_len(run.substr(0, hit));
      return false;
    }
    // Keep the last `keep` bytes of carry and run, from a character's
    // first byte.
    if (run.size() >= keep) {
      std::size_t from = run.size() - keep;
      while (from > 0 && (static_cast<unsigned char>(run[from]) & 0xC0) == 0x80) --from;
      carry_at = at + utf16_len(run.substr(0, from));
      carry.assign(run.substr(from));
    } else {
      if (carry.empty()) carry_at = at;
      carry.append(run);
      std::size_t from = carry.size() > keep ? carry.size() - keep : 0;
      while (from > 0 && (static_cast<unsigned char>(carry[from]) & 0xC0) == 0x80) --from;
      carry_at += utf16_len(std::string_view(carry).substr(0, from));
      carry.erase(0, from);
    }
    at += units;
    return true;
  });
  return found;
}

SurfaceResult<json::Value> apply_insert(ycrdt::WriteTxn& txn, EditContext& ctx, const Insert& op) {
  auto text = open_text_root(txn, ctx.kind, open_post_of(ctx), "insert text");
  if (!text) return text.error();
  // From the search marker nearest the place: no walk over the whole text.
  const auto offset = text->offset_of_char(txn, op.index);
  if (!offset) {
    return fail(fill("insert at {} is past the end of the text ({})", op.index, text->char_length(txn)));
  }
  text->insert(txn, *offset, op.text);
  ctx.caret = add_u32(*offset, utf16_len(op.text));
  return json::Value(nullptr);
}

SurfaceResult<json::Value> apply_replace(ycrdt::WriteTxn& txn, EditContext& ctx, const Replace& op) {
  auto text = open_text_root(txn, ctx.kind, open_post_of(ctx), "replace text");
  if (!text) return text.error();
  // Both texts are valid UTF-8, so the first byte match starts on a
  // character boundary and is also the first match in characters.
  const std::optional<std::uint64_t> at = find_in_text(txn, *text, op.old_text);
  if (!at) {
    return fail(fill("text to replace is not in the document: {}",
                             protocol::repr_quote(unicode::take_chars(op.old_text, 60))));
  }
  const std::uint32_t start = add_u32(*at, 0);
  text->remove_range(txn, start, utf16_len(op.old_text));
  if (!op.new_text.empty()) text->insert(txn, start, op.new_text);
  ctx.caret = add_u32(start, utf16_len(op.new_text));
  return json::Value(nullptr);
}

SurfaceResult<json::Value> apply_put_sheet(ycrdt::WriteTxn& txn, const PutSheet& op) {
  auto rows = get_root_map(txn, "rows");
  if (!rows) return rows.error();
  auto cols = get_root_map(txn, "cols");
  if (!cols) return cols.error();
  auto cells = get_root_map(txn, "cells");
  if (!cells) return cells.error();
  if (op.rows)
    for (const auto& [key, value] : *op.rows) insert_json(txn, *rows, key, value);
  if (op.cols)
    for (const auto& [key, value] : *op.cols) insert_json(txn, *cols, key, value);
  std::uint64_t count = 0;
  if (op.cells) {
    for (const auto& [key, value] : *op.cells) {
      if (value.is_null()) {
        remove_map_key(txn, *cells, key);
      } else {
        insert_json(txn, *cells, key, value);
      }
    }
    count = op.cells->size();
  }
  return json::Value(count);
}

SurfaceResult<json::Value> apply_put_database(ycrdt::WriteTxn& txn, const PutDatabase& op) {
  auto bodies = get_root_map(txn, "bodies");
  if (!bodies) return bodies.error();
  // Open every root first so that a root of the wrong type refuses the
  // operation before anything is written.
  std::vector<ycrdt::MapRef> maps;
  for (const auto& [name, entries] : op.writes) {
    auto map = get_root_map(txn, name);
    if (!map) return map.error();
    maps.push_back(*map);
  }
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < op.writes.size(); ++i) {
    const auto& [name, entries] = op.writes[i];
    if (!entries) continue;
    const bool is_rows = name == "rows";
    count += entries->size();
    for (const auto& [key, value] : *entries) {
      if (value.is_null()) {
        remove_map_key(txn, maps[i], key);
        if (is_rows) remove_map_key(txn, *bodies, key);
      } else {
        insert_json(txn, maps[i], key, value);
        if (is_rows && !bodies->contains(txn, key)) bodies->insert_text(txn, key);
      }
    }
  }
  return json::Value(count);
}

SurfaceResult<json::Value> apply_put_row_body(ycrdt::WriteTxn& txn, const PutRowBody& op) {
  const std::string key = fill("{}|{}", op.db, op.row);
  auto rows = get_root_map(txn, "rows");
  if (!rows) return rows.error();
  if (!rows->contains(txn, key)) {
    return fail(fill("no row {} in database {}. Nothing was written.", protocol::quote_echo(op.row),
                             protocol::quote_echo(op.db)));
  }
  auto bodies = get_root_map(txn, "bodies");
  if (!bodies) return bodies.error();
  std::optional<ycrdt::TextRef> body = map_nested_text(txn, *bodies, key);
  const std::string current = body ? body->to_string(txn) : std::string();
  const std::string target = op.append.value_or(false) ? current + op.text : op.text;
  const std::size_t target_chars = char_count(target);
  if (target_chars > max_row_body_chars) {
    return fail(fill("a row page holds at most {} characters. Nothing was written.", max_row_body_chars));
  }
  if (target == current && bodies->contains(txn, key)) return json::Value(static_cast<std::uint64_t>(target_chars));

  // One removal and one insertion, between the common prefix and suffix
  // (in characters, so a surrogate pair is never cut).
  std::u32string a;
  std::u32string b;
  unicode::for_each_char(current, [&](const unicode::Char& c) { a.push_back(c.cp); });
  unicode::for_each_char(target, [&](const unicode::Char& c) { b.push_back(c.cp); });
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t prefix = 0;
  while (prefix < shorter && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < shorter - prefix && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < prefix; ++i) at += unicode::utf16_width(a[i]);
  std::uint64_t removed = 0;
  for (std::size_t i = prefix; i < a.size() - suffix; ++i) removed += unicode::utf16_width(a[i]);
  std::string middle;
  for (std::size_t i = prefix; i < b.size() - suffix; ++i) unicode::append_utf8(middle, b[i]);

  if (!body) body = bodies->insert_text(txn, key);
  if (removed != 0) body->remove_range(txn, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(removed));
  if (!middle.empty()) body->insert(txn, static_cast<std::uint32_t>(at), middle);
  return json::Value(static_cast<std::uint64_t>(target_chars));
}

SurfaceResult<json::Value> apply_set_app_state(ycrdt::WriteTxn& txn, const SetAppState& op) {
  auto state = get_root_map(txn, "state");
  if (!state) return state.error();
  if (op.value.is_null()) {
    remove_map_key(txn, *state, op.key);
    return json::Value(nullptr);
  }
  if (json_text(op.value).size() > max_app_state_bytes) {
    return fail(
        fill("the value for {} is over {} bytes of JSON", protocol::quote_echo(op.key), max_app_state_bytes));
  }
  insert_json(txn, *state, op.key, op.value);
  return json::Value(nullptr);
}

// The result of an operation that counts the records it wrote.
SurfaceResult<json::Value> count_of(SurfaceResult<std::uint64_t> written) {
  if (!written) return written.error();
  return json::Value(*written);
}

}  // namespace

SurfaceResult<json::Value> apply_edit_op(ycrdt::WriteTxn& txn, EditContext& ctx, const EditOp& op) {
  return std::visit(
      [&](const auto& o) -> SurfaceResult<json::Value> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Append>) return apply_append(txn, ctx, o);
        else if constexpr (std::is_same_v<T, Insert>) return apply_insert(txn, ctx, o);
        else if constexpr (std::is_same_v<T, Replace>) return apply_replace(txn, ctx, o);
        else if constexpr (std::is_same_v<T, PutSheet>) return apply_put_sheet(txn, o);
        else if constexpr (std::is_same_v<T, PutDatabase>) return apply_put_database(txn, o);
        else if constexpr (std::is_same_v<T, PutRowBody>) return apply_put_row_body(txn, o);
        else if constexpr (std::is_same_v<T, SetAppState>) return apply_set_app_state(txn, o);
        else if constexpr (std::is_same_v<T, PutElements>) return count_of(put_board_elements(ctx.now, txn, o.elements));
        else if constexpr (std::is_same_v<T, DeleteElement>) return delete_board_element(ctx.now, txn, o.id);
        else if constexpr (std::is_same_v<T, PutCards>) return count_of(put_cards(txn, o.cards));
        else if constexpr (std::is_same_v<T, PutColumns>) return count_of(put_columns(txn, o.columns));
        else if constexpr (std::is_same_v<T, AddPage>) return add_page(txn, ctx, o);
        else if constexpr (std::is_same_v<T, SaveVersion>) return save_version(txn, ctx, o);
        else if constexpr (std::is_same_v<T, RestoreVersion>) return restore_version(txn, ctx, o);
        else if constexpr (std::is_same_v<T, AddPost>) return add_post(txn, ctx, o);
        else if constexpr (std::is_same_v<T, SetStatus>) return set_status(txn, o);
        else if constexpr (std::is_same_v<T, OpenPost>) return open_post(txn, ctx, o);
        // Every alternative is applied here; a new one must be added above.
        else static_assert(sizeof(T) == 0, "apply_edit_op: an edit op without its application");
      },
      op);
}

std::optional<std::string> post_opened_by(std::span<const EditOp> ops) {
  std::optional<std::string> post;
  for (const EditOp& op : ops) {
    if (const auto* add = std::get_if<AddPost>(&op)) post = add->post_id;
    if (const auto* open = std::get_if<OpenPost>(&op)) post = open->post_id;
  }
  return post;
}

}  // namespace qm::surfaces
