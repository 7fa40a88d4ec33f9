// Decoding of v1 updates into not-yet-integrated structs ("refs"), and
// writing such refs back. A whole update is decoded before anything is
// integrated, so that malformed bytes change nothing.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ycrdt/encoding.hpp"
#include "ycrdt/store.hpp"

namespace ycrdt::internal {

// Parent information carried by an item that has neither origin.
struct RefParent {
  bool is_name = false;
  std::string name;
  ID id;
  bool has_sub = false;
  std::string sub;
};

// A decoded struct. `item` holds id, length, origins and content; for Skip
// structs item->kind == kSkip. Owned until integrated.
// `pool`: the document's item pool the item came from (null: plain new).
void free_ref_item(Item* it, ItemPool* pool);

struct Ref {
  Item* item = nullptr;
  ItemPool* pool = nullptr;
  std::unique_ptr<RefParent> parent;
  Ref() = default;
  Ref(Ref&& o) noexcept : item(o.item), pool(o.pool), parent(std::move(o.parent)) { o.item = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      free_ref_item(item, pool);
      item = o.item;
      pool = o.pool;
      o.item = nullptr;
      parent = std::move(o.parent);
    }
    return *this;
  }
  ~Ref() { free_ref_item(item, pool); }
};

struct ClientRefs {
  ClientId client = 0;
  std::vector<Ref> refs;
};

struct DecodedUpdate {
  // Items are taken from this document pool when set (they are to be
  // integrated into that document), else allocated on their own.
  ItemPool* pool = nullptr;
  std::vector<ClientRefs> clients;  // in the order they appear
  std::vector<std::pair<ClientId, std::vector<std::pair<Clock, Clock>>>> ds;
  DecodedUpdate() = default;
  DecodedUpdate(const DecodedUpdate&) = delete;
  DecodedUpdate(DecodedUpdate&&) = default;
  DecodedUpdate& operator=(DecodedUpdate&&) = default;
};

// Reads a whole v1 update; false on malformed bytes. When `keep_duplicates`
// is false a client that appears twice keeps only its last block, as Yjs's
// applyUpdate does.
bool decode_update(std::span<const std::uint8_t> bytes, DecodedUpdate& out, bool keep_duplicates = false);
// Reads only the struct part; on success `d.pos` is at the delete set.
bool decode_structs(Decoder& d, DecodedUpdate& out, bool keep_duplicates);
bool decode_delete_set(Decoder& d, DecodedUpdate& out);

// Writes a ref (not integrated) with its own parent information.
void write_ref(Encoder& e, const Ref& r, std::uint64_t offset);
// Returns a new ref holding `r` from clock offset `diff` on.
Ref slice_ref(const Ref& r, std::uint64_t diff);
// Copy of a ref (content copied).
Ref clone_ref(const Ref& r);

}  // namespace ycrdt::internal
