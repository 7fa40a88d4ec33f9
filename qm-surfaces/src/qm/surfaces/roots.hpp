// The roots of a surface document and their accessors.
//
// Each surface kind keeps its content in named top-level types: text roots
// ("html", "markdown", "post:<id>") and map roots ("pages", "stage", "state",
// "versions", "version_texts", "elements", "cards", "columns", "rows",
// "cols", "cells", "dbs", "props", "views", "bodies", "posts", "authors").
// Readers never create a root (an absent root reads as empty); writers create
// a root on first use inside their write transaction, which adds no struct to
// the document.
//
// A root that arrived in an update before anyone here asked for its type is
// read through the layout its name implies (a map root as a map, a text root
// as a text) without giving it a type.
#pragma once

#include "qm/json/value.hpp"
#include "qm/surfaces/outcome.hpp"

#include "ycrdt/doc.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::surfaces {

// The name of the text root that text operations on this surface address:
// "html" for html kinds, "markdown" for markdown kinds and "readme",
// "post:<id>" for the composer with an open post. Otherwise the refusal text
// built with `verb` ("read text", "append text", ...).
SurfaceResult<std::string> text_root_for_kind(std::string_view kind, const std::optional<std::string>& open_post,
                                              std::string_view verb);

// text_root_for_kind, then the root text of that name, created if missing.
// A root that already exists with another type is refused rather than
// written into.
SurfaceResult<ycrdt::TextRef> open_text_root(ycrdt::WriteTxn& txn, std::string_view kind,
                                             const std::optional<std::string>& open_post, std::string_view verb);

// The root text of that name, created if missing; refused when the root
// already holds another type.
SurfaceResult<ycrdt::TextRef> get_or_create_text_root(ycrdt::WriteTxn& txn, std::string_view name);
// The root map of that name, created if missing; refused when the root
// already holds another type.
SurfaceResult<ycrdt::MapRef> get_root_map(ycrdt::WriteTxn& txn, std::string_view name);

// The root's live string content in document order (formatting and embeds
// left out); "" when the root is absent or is not a text.
std::string read_root_text(const ycrdt::Txn& txn, std::string_view name);
// The same text appended to `out` as the inside of a JSON string (escaped,
// without the quotes), written from the document's pieces with no copy of
// the whole text in between.
void write_root_text_escaped(const ycrdt::Txn& txn, std::string_view name, std::string& out);

// The root map for reading, without creating it: none when absent or when
// the root holds a list type.
std::optional<ycrdt::MapRef> find_root_map(const ycrdt::Txn& txn, std::string_view name);

// Live entries of a root map as (key, JSON value), in no particular order;
// empty when the root is absent.
std::vector<std::pair<std::string, json::Value>> read_root_map(const ycrdt::Txn& txn, std::string_view name);

// read_root_map as one object, keys in byte order ({} when absent or empty).
json::Value root_map_object(const ycrdt::Txn& txn, std::string_view name);

// The JSON value under `key`, or none when the key has no live entry.
std::optional<json::Value> read_map_value(const ycrdt::Txn& txn, const ycrdt::MapRef& map, std::string_view key);

// Stores the value (converted by json_to_any) under the key, replacing the
// previous entry.
void insert_json(ycrdt::WriteTxn& txn, ycrdt::MapRef& map, std::string_view key, const json::Value& value);

// Writes `record` under the key in place of the record stored there, for
// operations that read a record, change a few members and write it back.
// Every member the record leaves as it was read keeps its stored value
// exactly: JSON cannot tell a peer's bigint, float, bytes or undefined from
// their look-alikes, and converting them would alter keys the operation does
// not own. Changed and new members are converted by json_to_any; members the
// record lacks are dropped. With no object stored, the record is written as
// insert_json writes it.
void rewrite_record(ycrdt::WriteTxn& txn, ycrdt::MapRef& map, std::string_view key, const json::Object& record);

// Deletes the key's entry (nothing when it has none).
void remove_map_key(ycrdt::WriteTxn& txn, ycrdt::MapRef& map, std::string_view key);

// The nested text under `key`, or none when the entry is absent, deleted or
// holds anything but a text.
std::optional<ycrdt::TextRef> map_nested_text(const ycrdt::Txn& txn, const ycrdt::MapRef& map,
                                              std::string_view key);

}  // namespace qm::surfaces
