// Relative positions: a place in a list type that survives concurrent edits,
// named by the id of the item it sits before (or by the type when it is at
// the end), with Yjs's JSON form and byte encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ycrdt/any.hpp"
#include "ycrdt/doc.hpp"
#include "ycrdt/id.hpp"
#include "ycrdt/result.hpp"

namespace ycrdt {

struct RelativePosition {
  std::optional<ID> type;           // the nested type's item id (end position)
  std::optional<std::string> tname; // the root's name (end position)
  std::optional<ID> item;           // the item the position sits before
  std::int64_t assoc = 0;           // >= 0: right association, < 0: left
  friend bool operator==(const RelativePosition&, const RelativePosition&) = default;
};

struct AbsolutePosition {
  TypeRef type;
  std::uint32_t index = 0;
  std::int64_t assoc = 0;
};

// Yjs's createRelativePositionFromTypeIndex.
RelativePosition relative_position_from_index(const Txn& txn, const SeqRef& type, std::uint32_t index,
                                              std::int64_t assoc = 0);

// {"type":{"client":..,"clock":..},"tname":"..","item":{...},"assoc":n}
// (only the members that are set; assoc always).
Any relative_position_to_json(const RelativePosition& pos);
Result<RelativePosition> relative_position_from_json(const Any& json);

std::vector<std::uint8_t> encode_relative_position(const RelativePosition& pos);
Result<RelativePosition> decode_relative_position(std::span<const std::uint8_t> bytes);

// Yjs's createAbsolutePositionFromRelativePosition (without following undo
// redone links, which this library never creates). nullopt when the item or
// type is unknown or collected. Creates an untyped root for a tname that does
// not exist yet only in its result (the document is not changed).
std::optional<AbsolutePosition> absolute_position(const Txn& txn, const RelativePosition& pos);

}  // namespace ycrdt
