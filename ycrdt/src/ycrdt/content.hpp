// What an item's content does, by kind: its length and characters, freeing,
// copying, splitting at a clock offset, merging with the next item's
// content, reading and writing it in the v1 format, its values as the API
// sees them, and what happens to the document when an item with it is
// integrated, deleted or collected. Every per-kind rule lives in
// content.cpp, so a new kind or a change to one touches that file alone.
#pragma once

#include <cstdint>
#include <string_view>

#include "ycrdt/doc.hpp"
#include "ycrdt/encoding.hpp"
#include "ycrdt/item.hpp"

namespace ycrdt::internal {

// Frees the content payload (for a nested type, its Branch node; the items
// in its lists belong to the struct lists) and sets payload to null.
void free_payload(Item* item);
// Sets string content (UTF-8, valid) and the matching length/flags.
void set_string(Item* item, std::string_view s);
// Appends valid UTF-8 to a string item's content and length; returns the
// UTF-16 units added.
std::uint64_t append_string(Item* item, std::string_view s);
// Gives `to` a copy of `from`'s content (kind, length, flags, payload; a
// nested type is copied empty, with its kind and name).
void copy_content(const Item* from, Item* to);
// Reads content of `kind` into `it`; false on malformed bytes.
bool read_content(Decoder& d, std::uint8_t kind, Item* it);
// Writes the content from clock offset `offset` on.
void write_content(Encoder& e, const Item* item, std::uint64_t offset);

// Number of values the content holds (the item's length for strings and
// deletions, which count UTF-16 units and clocks).
std::uint64_t content_len(const Item* item);
// The `i`th value of the content, as lists and maps hand it out.
Value content_value(const Item* it, std::size_t i);

// Characters of a live countable item: a string's code points, one per unit
// of any other content.
inline std::uint64_t item_chars(const Item* item) {
  if (item->kind != kString || (item->flags & kAscii)) return item->length;
  // Valid UTF-8: a byte from 0xF0 up leads a character of two units.
  std::uint64_t pairs = 0;
  for (unsigned char c : item->str()) pairs += c >= 0xF0;
  return item->length - pairs;
}

// Moves content from clock offset `off` on into `right` (kind, payload,
// string flags), leaving the head in `left`; both lengths are set.
void split_content(Item* left, Item* right, std::uint64_t off);
// Gives `to` the payload of `from` (a piece split_content cut off) with the
// flags that describe it; `to`'s other flags and its length stay.
inline void take_payload(Item* to, const Item& from) {
  constexpr std::uint8_t payload_flags = kAscii | kInlineStr;
  to->payload = from.payload;
  to->str_bytes = from.str_bytes;
  to->flags = static_cast<std::uint8_t>((to->flags & ~payload_flags) | (from.flags & payload_flags));
}
// Whether contents of this kind join when their items merge.
inline bool kind_mergeable(std::uint8_t k) { return k == kString || k == kDeleted || k == kJSON || k == kAny; }
// Appends `right`'s content to `left`'s (same kind, mergeable); `left`'s
// length is then the caller's to add.
void merge_content(Item* left, Item* right);

// Hooks run by the list algorithms: after `item` entered `parent`'s list,
// when it is deleted, and when the collector drops its content. The last
// two give back the nested type whose items go with the item (nullptr for
// other content): the callers walk nested types with lists of their own,
// since a peer can nest them many thousands deep.
void content_integrated(DocImpl& doc, Item* item, Branch* parent);
Branch* content_deleted(Item* item);
Branch* content_collected(Item* item);

}  // namespace ycrdt::internal
