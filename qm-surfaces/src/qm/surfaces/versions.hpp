// Named versions of an HTML page.
//
// Every HTML page (the main one and each html-<id> page) keeps snapshots of
// its text in its own document, where every client of the room can list them
// and go back to one: the root map "versions" holds version id (10
// characters of a-z and 0-9) -> record {"name", "created", "by", "size",
// "auto"}, and the root map "version_texts" holds the same id -> the page
// text as one string. A version's text is at most 2 MiB; a page keeps at most
// 50 named versions. A restore first saves the text it replaces as an
// automatic version ("Before restore 2026-12-15 06:40", UTC); automatic
// versions are pruned, oldest first, to keep a page at 50 versions in all,
// while named ones are never changed or deleted.
#pragma once

#include "qm/json/value.hpp"
#include "qm/surfaces/edit_op.hpp"
#include "qm/surfaces/outcome.hpp"

#include "ycrdt/doc.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::surfaces {

// The largest page text a version keeps, in bytes of UTF-8.
inline constexpr std::uint64_t max_version_bytes = 2097152;
// The most named versions a page keeps, and the most versions after a save.
inline constexpr std::size_t max_versions = 50;

// True for a version id: exactly 10 bytes of a-z and 0-9.
bool is_version_id(std::string_view id);

// The versions, each {"auto", "by", "created", "id", "name", "size"}, newest
// first (equal times by id). Entries whose key is no version id or whose
// value is no object are left out. `entries` in any order, as read_root_map
// gives them. Never fails.
json::Array list_versions(const std::vector<std::pair<std::string, json::Value>>& entries);

// What a save writes: the record to store and the automatic versions to
// prune first.
struct VersionPlan {
  json::Object record;
  std::vector<std::string> pruned;
};

// Checks a save against the listed versions (size, name, the named-version
// limit) and picks the automatic versions to prune. `listed` as list_versions
// gives it; `size` in bytes; `created` in milliseconds.
SurfaceResult<VersionPlan> plan_version_save(const json::Array& listed, std::uint64_t size, std::string_view name,
                                             std::string_view by, std::uint64_t created, bool automatic);

// Removes the pruned versions (record and text), then stores the text and the
// record under `id`.
void write_version(ycrdt::WriteTxn& txn, const std::string& id, const VersionPlan& plan, std::string_view text);

// The size shown in messages: bytes / 2^20 with one decimal (halves to
// even) and " MB", e.g. "2.5 MB".
std::string version_size_text(std::uint64_t bytes);

// "Before restore YYYY-MM-DD HH:MM" for a time in milliseconds since the
// Unix epoch, in UTC.
std::string before_restore_name(std::uint64_t millis);

// The save_version operation. Result: {"auto", "by", "created", "id", "name",
// "pruned", "size"}.
SurfaceResult<json::Value> save_version(ycrdt::WriteTxn& txn, const EditContext& ctx, const SaveVersion& op);

// The restore_version operation: `ref` names a version by id, else by name
// (white space collapsed, compared after full lower-casing; the newest of
// equal names). Result: {"name", "note", "restored", "saved_before"}.
SurfaceResult<json::Value> restore_version(ycrdt::WriteTxn& txn, const EditContext& ctx, const RestoreVersion& op);

}  // namespace qm::surfaces
