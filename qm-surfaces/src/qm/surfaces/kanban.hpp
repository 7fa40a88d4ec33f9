// Kanban cards and columns: the records of the kanban surface's root maps
// "cards" and "columns" (record id -> record object), shared with every
// kanban client of the room.
//
// The daemon stores rows as the operation carries them (no defaults; cards
// only have whole-number reals such as 3.0 turned into integers), shows only
// rows that pass the card or column test, and writes a row only when it is
// newer than the stored one: a greater "updated", or on equal "updated" a
// greater "by" text. Entries are never removed; a card marked "deleted"
// stays in the map and in the view.
//
// Everything runs inside the caller's transaction; nothing is kept between
// calls.
#pragma once

#include "qm/json/value.hpp"
#include "qm/surfaces/outcome.hpp"

#include "ycrdt/doc.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::surfaces {

// The card test: "id" and "column" non-empty strings ("id" equal to
// `expected_id` when given), integral "order", "text" of at most 4000
// characters, "assignee" of at most 255, integral "updated" of 0 or more,
// string "by", and "deleted" absent, null or a boolean.
bool is_valid_card(const json::Value& value, std::optional<std::string_view> expected_id = std::nullopt);

// The column test: non-empty "id" (equal to `expected_id` when given),
// "title" of at most 200 characters, integral "order", integral "updated"
// of 0 or more, string "by".
bool is_valid_column(const json::Value& value, std::optional<std::string_view> expected_id = std::nullopt);

// The card with a whole-number real "order" or "updated" (3.0, 1e3) written
// as an integer (3, 1000), saturating at the ends of the signed 64-bit
// range; everything else unchanged.
json::Object normalize_card(json::Object card);

// The display text of a row's "by" for the merge: "" for a falsy value, a
// non-empty string as it is, anything else as its display text.
std::string by_text(const json::Value& row);

using RowTest = bool (*)(const json::Value&, std::optional<std::string_view>);

// Writes each row that passes `test` and is newer than the stored row under
// its id (judged against the map as it was before the call), creating the
// root map even when nothing is written. Returns how many were written.
// Fails only when the root exists with another type.
SurfaceResult<std::uint64_t> put_keyed_rows(ycrdt::WriteTxn& txn, std::string_view root,
                                            const std::vector<json::Object>& rows, RowTest test);

// put_cards: normalize_card of each card, then put_keyed_rows into "cards".
SurfaceResult<std::uint64_t> put_cards(ycrdt::WriteTxn& txn, const std::vector<json::Object>& cards);
// put_columns: put_keyed_rows into "columns".
SurfaceResult<std::uint64_t> put_columns(ycrdt::WriteTxn& txn, const std::vector<json::Object>& columns);

// The "cards" view: the well-formed cards of the entries, keyed by id.
json::Value list_cards(std::vector<std::pair<std::string, json::Value>> entries);
// The "columns" view: the well-formed columns, by "order" (as a double, in
// the total order of doubles), then by id bytes.
json::Value list_columns(std::vector<std::pair<std::string, json::Value>> entries);

// The parse-time checks of put_cards and put_columns: none when the list is
// not empty and every member passes (a card after normalize_card of a
// copy); else "not a kanban card" / "not a kanban column".
std::optional<std::string> check_put_cards(const json::Array& cards);
std::optional<std::string> check_put_columns(const json::Array& columns);

}  // namespace qm::surfaces
