// Items entering and leaving the lists: splitting an item at a clock,
// finding an item with a clean start or end, integrating a new item at its
// place with Yjs's conflict resolution (concurrent inserts at one place
// are ordered by origins and client id), and deleting an item.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ycrdt/id.hpp"
#include "ycrdt/item.hpp"

namespace ycrdt::internal {

// Splits `item` at `diff` (clock offset); returns the right part (already
// linked into the list, not yet inserted in the struct list).
Item* split_item(DocImpl& doc, Item* item, std::uint64_t diff);
Item* get_item_clean_start(DocImpl& doc, const ID& id);
Item* get_item_clean_end(DocImpl& doc, const ID& id);
// Integrates `item` (its first `offset` units are known already and are
// dropped) into its parent's list and its client's struct list.
void integrate_item(DocImpl& doc, Item* item, std::uint64_t offset);
// Deletes the item and, for a nested type, everything nested in it.
void delete_item(DocImpl& doc, Item* item);
void add_struct(DocImpl& doc, Item* item);
// Local text typed between `left` and `right` can be added to `left`
// itself: the commit would merge the item it makes into `left` anyway, and
// the structs, updates and state come out the same without that item.
bool can_append_local_string(DocImpl& doc, const Item* left, const Item* right);
// Adds the text (valid UTF-8) to `left`, which can take it, for the
// running transaction; returns the UTF-16 units added. The caller keeps
// the search markers.
std::uint64_t append_local_string(DocImpl& doc, Item* left, std::string_view text);

}  // namespace ycrdt::internal
