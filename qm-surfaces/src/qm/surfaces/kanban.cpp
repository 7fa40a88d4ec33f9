// Kanban cards and columns: the record tests, the card normalisation, the
// newer-row-wins write of put_cards and put_columns, and the views.
#include "qm/surfaces/kanban.hpp"

#include "qm/json/number.hpp"
#include "qm/surfaces/roots.hpp"
#include "qm/surfaces/values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace qm::surfaces {

namespace {

// These limits are inclusive and compared with char_count, not with the byte size of the string: a
// text of exactly 4000 passes, 4001 fails.
constexpr std::size_t max_card_text = 4000;
constexpr std::size_t max_assignee = 255;
constexpr std::size_t max_column_title = 200;

// A whole-number double as a signed 64-bit integer, saturating at both ends.
std::int64_t saturate_i64(double d) {
  // The bound is 2^63, which a double holds exactly, while the largest int64 (2^63 - 1) does not
  // fit a double. The test must be >=, since casting 2^63 itself would be undefined behaviour.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is both an exact double and a valid int64, so the strict < lets it through to the cast.
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// A whole-number double read from a number text: finite and without a
// fraction. Texts too small for a double read as zero.
std::optional<double> whole_double(const json::Number& n) {
  auto d = json::number_to_double(n.text, json::DoubleRange::saturate);
  // Infinity equals its own trunc, so the whole-number test alone would let it pass; isfinite has
  // to come first.
  if (!d || !std::isfinite(*d) || *d != std::trunc(*d)) return std::nullopt;
  return *d;
}

// The integral value of a record's number: an integer text, or a real with
// no fraction (saturated to the signed 64-bit range); none otherwise.
std::optional<std::int64_t> integral_value(const json::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const json::Number& n = *v->as_number();
  // The integer reading comes first because a double is exact only up to 2^53: 9007199254740993
  // read through whole_double would come back as 9007199254740992.
  if (auto i = n.to_i64()) return *i;
  if (auto d = whole_double(n)) return saturate_i64(*d);
  return std::nullopt;
}

bool is_non_empty_string(const json::Value* v) { return v && v->is_string() && !v->as_string()->empty(); }

// An absent member fails, but an empty string passes, so a card may have an empty text or assignee
// as long as the key is there.
bool is_string_within(const json::Value* v, std::size_t max_chars) {
  return v && v->is_string() && char_count(*v->as_string()) <= max_chars;
}

// Stored rows are tested with their map key as expected_id, so a row filed under a key other than
// its own id counts as malformed. Incoming rows have no key yet and only need a non-empty id.
bool id_matches(const json::Object& o, std::optional<std::string_view> expected_id) {
  const json::Value* id = member(o, "id");
  if (!is_non_empty_string(id)) return false;
  return !expected_id || *id->as_string() == *expected_id;
}

bool is_valid_updated(const json::Value* v) {
  auto u = integral_value(v);
  return u && *u >= 0;
}

}  // namespace

bool is_valid_card(const json::Value& value, std::optional<std::string_view> expected_id) {
  const json::Object* o = value.as_object();
  if (!o || o->empty() || !id_matches(*o, expected_id)) return false;
  // Only the shape is tested here: the column is not looked up, so a card naming a column that
  // does not exist passes.
  if (!is_non_empty_string(member(*o, "column"))) return false;
  if (!integral_value(member(*o, "order"))) return false;
  if (!is_string_within(member(*o, "text"), max_card_text)) return false;
  if (!is_string_within(member(*o, "assignee"), max_assignee)) return false;
  if (!is_valid_updated(member(*o, "updated"))) return false;
  const json::Value* by = member(*o, "by");
  if (!by || !by->is_string()) return false;
  const json::Value* deleted = member(*o, "deleted");
  return !deleted || deleted->is_null() || deleted->is_bool();
}

// Unlike a card, a column has no test of "deleted"; such a member is neither required nor refused.
bool is_valid_column(const json::Value& value, std::optional<std::string_view> expected_id) {
  const json::Object* o = value.as_object();
  if (!o || o->empty() || !id_matches(*o, expected_id)) return false;
  if (!is_string_within(member(*o, "title"), max_column_title)) return false;
  if (!integral_value(member(*o, "order"))) return false;
  if (!is_valid_updated(member(*o, "updated"))) return false;
  const json::Value* by = member(*o, "by");
  return by && by->is_string();
}

json::Object normalize_card(json::Object card) {
  for (std::string_view key : {"order", "updated"}) {
    auto it = card.find(key);
    if (it == card.end() || !it->second.is_number()) continue;
    const json::Number& n = *it->second.as_number();
    // Numbers that already fit a signed or unsigned 64-bit integer keep their text.
    // 9223372036854775808 therefore stays as written, although integral_value compares it as the
    // int64 maximum.
    if (n.to_i64() || n.to_u64()) continue;
    // A real with a fraction, such as 2.5, is left alone, and is_valid_card then refuses the card.
    if (auto d = whole_double(n)) it->second = json::Value(saturate_i64(*d));
  }
  return card;
}

std::string by_text(const json::Value& row) {
  const json::Value* by = row.find("by");
  if (!by) return {};
  switch (by->kind()) {
    case json::Kind::null: return {};
    case json::Kind::boolean: return *by->as_bool() ? "True" : "";
    // The comparison with 0.0 also holds for -0.0, so either zero gives the empty text, which
    // loses a tie to any non-empty one.
    case json::Kind::number: return record_number(by) == 0.0 ? std::string() : render_value_text(*by);
    case json::Kind::string: return *by->as_string();
    case json::Kind::array: return by->as_array()->empty() ? std::string() : render_value_text(*by);
    case json::Kind::object: return by->as_object()->empty() ? std::string() : render_value_text(*by);
  }
  return {};
}

// Works in three steps: copy the stored rows, mark the winners, then write them. No write happens
// until every row has been judged.
SurfaceResult<std::uint64_t> put_keyed_rows(ycrdt::WriteTxn& txn, std::string_view root,
                                            const std::vector<json::Object>& rows, RowTest test) {
  // Every row is judged against the map as it was before this call, not
  // against earlier rows of the same call.
  std::unordered_map<std::string, json::Value> stored;
  for (auto& [key, value] : read_root_map(txn, root)) stored.insert_or_assign(std::move(key), std::move(value));

  // These point into the caller's `rows`, which must stay unchanged until the write loop ends.
  std::vector<const json::Object*> marked;
  // With 5 stored as "updated", two rows of one id carrying 9 and 7 are both marked, written in
  // list order and counted as two.
  for (const json::Object& row_object : rows) {
    const json::Value row(row_object);
    // A row that fails the test is skipped without an error; it shows only as a lower count.
    if (!test(row, std::nullopt)) continue;
    // Dereferenced without a check, so any RowTest passed in must guarantee a string "id".
    const std::string& id = *row.find_string("id");
    auto it = stored.find(id);
    // A stored value that fails the test counts as absent: any valid row replaces it, however old
    // its "updated".
    if (it == stored.end() || !test(it->second, id)) {
      marked.push_back(&row_object);
      continue;
    }
    // Times beyond the int64 range saturate, so 1e19 and 2e19 compare as equal and "by" decides.
    const std::int64_t ours = integral_value(row.find("updated")).value_or(0);
    const std::int64_t theirs = integral_value(it->second.find("updated")).value_or(0);
    // Equal times: the greater "by" text wins, so every replica that sees
    // both rows keeps the same one.
    if (ours > theirs || (ours == theirs && by_text(row) > by_text(it->second))) marked.push_back(&row_object);
  }

  auto map = get_root_map(txn, root);
  // Returning here leaves every row unwritten, as the write loop comes after.
  if (!map) return map.error();
  for (const json::Object* row : marked) insert_json(txn, *map, *member(*row, "id")->as_string(), json::Value(*row));
  return static_cast<std::uint64_t>(marked.size());
}

SurfaceResult<std::uint64_t> put_cards(ycrdt::WriteTxn& txn, const std::vector<json::Object>& cards) {
  std::vector<json::Object> normalized;
  normalized.reserve(cards.size());
  // The test would accept 3.0 as it stands; normalising first matters because the object passed on
  // is the one stored.
  for (const json::Object& card : cards) normalized.push_back(normalize_card(card));
  return put_keyed_rows(txn, "cards", normalized, is_valid_card);
}

SurfaceResult<std::uint64_t> put_columns(ycrdt::WriteTxn& txn, const std::vector<json::Object>& columns) {
  return put_keyed_rows(txn, "columns", columns, is_valid_column);
}

json::Value list_cards(std::vector<std::pair<std::string, json::Value>> entries) {
  json::Object out;
  // The test must run before the moves, as it reads both the key and the value.
  for (auto& [key, value] : entries)
    if (is_valid_card(value, key)) out.insert_or_assign(std::move(key), std::move(value));
  return json::Value(std::move(out));
}

json::Value list_columns(std::vector<std::pair<std::string, json::Value>> entries) {
  json::Array out;
  // The key can be dropped from the array because the test has proved it equal to the row's own
  // "id".
  for (auto& [key, value] : entries)
    if (is_valid_column(value, key)) out.push_back(std::move(value));
  // Asking total_order_less both ways detects a tie, which falls through to the id. Orders are
  // compared as doubles, so 9007199254740992 and 9007199254740993 tie.
  std::stable_sort(out.begin(), out.end(), [](const json::Value& a, const json::Value& b) {
    const double oa = record_number(a.find("order"));
    const double ob = record_number(b.find("order"));
    if (total_order_less(oa, ob)) return true;
    if (total_order_less(ob, oa)) return false;
    static const std::string none;
    const std::string* ia = a.find_string("id");
    const std::string* ib = b.find_string("id");
    return (ia ? *ia : none) < (ib ? *ib : none);
  });
  return json::Value(std::move(out));
}

std::optional<std::string> check_put_cards(const json::Array& cards) {
  if (cards.empty()) return std::string("not a kanban card");
  for (const json::Value& card : cards) {
    const json::Object* o = card.as_object();
    // Judges the same normalised form that put_cards will store, on a copy, since the list is
    // const. One bad card refuses the whole list, whereas put_keyed_rows would just skip it.
    if (!o || !is_valid_card(json::Value(normalize_card(*o)))) return std::string("not a kanban card");
  }
  return std::nullopt;
}

// Columns are tested as they came, matching put_columns, which stores them without normalising.
std::optional<std::string> check_put_columns(const json::Array& columns) {
  if (columns.empty()) return std::string("not a kanban column");
  for (const json::Value& column : columns)
    if (!is_valid_column(column)) return std::string("not a kanban column");
  return std::nullopt;
}

}  // namespace qm::surfaces
