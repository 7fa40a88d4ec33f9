// Whiteboard elements: the records of the board surface's root map
// "elements" (element id -> element object), shared with every whiteboard
// client of the room.
//
// The daemon accepts the element shape the whiteboard clients write, fills in
// the members an agent leaves out (with the clients' own defaults), and
// settles competing writes of one element the way those clients do: the
// higher "version" wins, and on equal versions the higher "versionNonce".
// Deletion is a mark ("isDeleted" true with a raised version), never a
// removal, so the other clients merge it like any edit. Entries that are not
// well-formed elements stay in the document untouched but are invisible to
// the views and lose every merge.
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

// The element test: an object with a non-empty string "id" (equal to
// `expected_id` when one is given), a known "type", finite numbers "x", "y",
// "width", "height" and "version", and, when present, a finite number or
// null "angle" and "versionNonce", a boolean or null "isDeleted", a string
// or null "index".
bool is_valid_element(const json::Value& value, std::optional<std::string_view> expected_id = std::nullopt);

// The well-formed elements among the entries of "elements" (each checked
// against its key), in board order: elements with a string "index" first,
// by index bytes, then by id bytes.
std::vector<json::Value> list_elements(std::vector<std::pair<std::string, json::Value>> entries);

// The board's elements as records, in board order, read without creating
// the root (an absent root gives none). The "elements" view and the board
// outline read the board through this.
std::vector<json::Value> read_board_elements(const ycrdt::Txn& txn);

// read_board_elements without the elements whose "isDeleted" is truthy (the
// "live_elements" view).
std::vector<json::Value> read_live_board_elements(const ycrdt::Txn& txn);

// Fills in the defaults of each incoming element, then writes those that
// win the merge against the board as it was before this call. Returns how
// many were written. `now` (milliseconds since the Unix epoch) becomes the
// "updated" of elements that carry none. Fails only when the document's
// "elements" root exists with another type.
SurfaceResult<std::uint64_t> put_board_elements(std::uint64_t now, ycrdt::WriteTxn& txn,
                                                const std::vector<json::Object>& elements);

// Marks the element deleted: "isDeleted" true and a version above the
// stored one, written through put_board_elements. Fails with
// "no such element on the board: {}" when the id holds no well-formed
// element.
SurfaceResult<json::Value> delete_board_element(std::uint64_t now, ycrdt::WriteTxn& txn, std::string_view id);

// The parse-time check of put_elements' "elements": none when every member
// is an element, the list is not empty and every id holds 1 to 128
// characters; else the refusal text.
std::optional<std::string> check_put_elements(const json::Array& elements);

}  // namespace qm::surfaces
