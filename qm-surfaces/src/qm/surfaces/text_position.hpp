// Text positions. Clients and other participants see positions in UTF-16
// code units (the unit of the shared text type) while requests count Unicode
// characters; these helpers convert between the two, and make relative
// positions (a place that sticks to its character while the text changes
// around it) with their JSON form in the Yjs layout.
//
// They live here, below the IPC server and the comment anchors, because the
// edit operations already need the UTF-16 counts for their carets.
#pragma once

#include "qm/json/value.hpp"
#include "qm/surfaces/outcome.hpp"

#include "ycrdt/doc.hpp"
#include "ycrdt/relative_position.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::surfaces {

// UTF-16 length of the whole text (a character above U+FFFF counts 2),
// saturating at 2^32 - 1.
std::uint32_t utf16_len(std::string_view text);

// UTF-16 length of the first n characters; none when the text has fewer.
std::optional<std::uint32_t> utf16_prefix_len(std::string_view text, std::uint64_t n);

// The document's root text of that name, created (in its own write
// transaction, which writes nothing) when missing; refused when the root
// holds another type.
SurfaceResult<ycrdt::TextRef> ensure_root_text(ycrdt::Doc& doc, std::string_view name);

// The relative position (association "after") of a UTF-16 offset in a root
// text: the root's name at the end of the text, else the id of the item
// that holds the unit, its clock advanced by the offset within the item (the
// root's name set beside it, as Yjs sets it for positions in root types).
// Fails with "{} is past the end of the text ({} units)" or
// "no position at {}".
SurfaceResult<ycrdt::RelativePosition> relative_position_at(const ycrdt::Txn& txn, const ycrdt::TextRef& text,
                                                            std::string_view root_name, std::uint32_t offset);

// The JSON form {"assoc", "item", "tname", "type"} of a position described
// as {"item": {"client", "clock"}, "assoc"} or {"tname", "assoc"}:
// "assoc" from the description (0 when absent), "item" from it (null when
// absent), "tname" the given root name, "type" null.
json::Value relative_position_json(const json::Value& description, std::string_view root_name);

// The same, straight from a position.
json::Value relative_position_json(const ycrdt::RelativePosition& pos, std::string_view root_name);

}  // namespace qm::surfaces
