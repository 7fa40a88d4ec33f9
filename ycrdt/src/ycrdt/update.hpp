// Stand-alone operations on v1 update bytes, without a document: merging
// several updates into one and taking the part of an update that a state
// vector lacks (Yjs's mergeUpdates / diffUpdate), and reading the state
// vector an update would produce.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ycrdt/id.hpp"
#include "ycrdt/result.hpp"

namespace ycrdt {

Result<std::vector<std::uint8_t>> merge_updates(const std::vector<std::span<const std::uint8_t>>& updates);
// The same effect as merge_updates (applied, the result gives the same
// document), for any number of updates: they are merged a few at a time, in
// rounds, because one merge of n updates sorts its n readers again for each
// struct it writes, as Yjs's does, and so costs about n times the total size.
// The bytes can differ from one flat merge's (runs are joined per round).
Result<std::vector<std::uint8_t>> merge_many_updates(std::vector<std::vector<std::uint8_t>> updates);
Result<std::vector<std::uint8_t>> diff_update(std::span<const std::uint8_t> update, const StateVector& sv);
// Checks that the bytes decode as a v1 update.
Result<void> validate_update(std::span<const std::uint8_t> update);

namespace internal {
// merge_updates, also telling which update was read last: the one whose
// structs the merge still took when every other update had run out (the
// last one when no update has any). Where that update's reader stands
// among the others' when they meet on the next client decides which of
// two equal structs a larger merge keeps.
Result<std::vector<std::uint8_t>> merge_updates_noting_last(const std::vector<std::span<const std::uint8_t>>& updates,
                                                            std::size_t& last);
}  // namespace internal

}  // namespace ycrdt
