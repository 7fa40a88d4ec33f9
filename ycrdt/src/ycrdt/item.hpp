// The struct of the list CRDT: one Item per run of content a client wrote
// (or per run a collector reduced to a GC struct), the payloads an item
// carries by content kind, and the pool the document's items live in.
//
// One Item represents both Yjs's Item and its GC struct (kind == kGC): a
// GC struct is just an item with no parent and no content, which lets the
// collector turn items into GC structs in place. What each content kind
// does (length, splitting, merging, encoding...) is in content.hpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ycrdt/any.hpp"
#include "ycrdt/encoding.hpp"
#include "ycrdt/id.hpp"

namespace ycrdt {
struct Branch;
struct DocImpl;
}  // namespace ycrdt

namespace ycrdt::internal {
using ycrdt::Branch;
using ycrdt::DocImpl;

// Content kinds, numbered as the low five bits of a struct's info byte.
enum ContentKind : std::uint8_t {
  kGC = 0,
  kDeleted = 1,
  kJSON = 2,
  kBinary = 3,
  kString = 4,
  kEmbed = 5,
  kFormat = 6,
  kType = 7,
  kAny = 8,
  kDoc = 9,
  kSkip = 10,
};

enum ItemFlag : std::uint8_t {
  kKeep = 1,
  kCountable = 2,
  kIsDeleted = 4,
  // A string of up to 8 bytes is held in the payload pointer's own bytes
  // (most typed strings are a character or two, merged away at the end of
  // their transaction): no allocation of its own.
  kInlineStr = 8,
  kHasOrigin = 16,
  kHasRightOrigin = 32,
  kAscii = 64,  // string content is pure ASCII (bytes == UTF-16 units)
};

// Countable flag as content dictates.
inline bool kind_countable(std::uint8_t k) { return k != kDeleted && k != kFormat && k != kGC && k != kSkip; }

// ---- payloads, by content kind (strings are a bare malloc'd char array)

// JSON-ish contents keep the parsed value; they are written back with
// JSON.stringify's text, which is what Yjs writes too.
struct JsonContent {
  std::vector<Any> values;  // undefined is written as the text "undefined"

  // Moves the values from `off` on into a new content.
  JsonContent* split_off(std::uint64_t off);
  void append(JsonContent& right);
  void write(Encoder& e, std::uint64_t offset) const;
  bool read(Decoder& d);
};
// Plain values, held in one allocation with the values after a small
// header: a decoded update brings tens of thousands of these (nearly all
// with a single value), and each is then one allocation of 56 bytes where a
// struct with a vector took two of 112. Made, copied and freed only through
// the functions below.
class AnyContent {
public:
  AnyContent(const AnyContent&) = delete;
  AnyContent& operator=(const AnyContent&) = delete;

  // Room for `capacity` values, none there yet.
  static AnyContent* make(std::size_t capacity);
  static AnyContent* make(std::vector<Any> values);
  static void destroy(AnyContent* c);
  AnyContent* clone() const;

  std::size_t size() const { return n_; }
  Any& operator[](std::size_t i) { return values()[i]; }
  const Any& operator[](std::size_t i) const { return values()[i]; }

  // Moves the values from `off` on into a new content.
  AnyContent* split_off(std::uint64_t off);
  // Appends `right`'s values to `left`'s (moved out of `right`) and
  // returns the content that holds them all (`left`, or its replacement
  // when it had no room; `left` is then freed).
  static AnyContent* append(AnyContent* left, AnyContent& right);
  void write(Encoder& e, std::uint64_t offset) const;
  // Reads a content; on malformed bytes `d.failed` is set and the values
  // read so far are kept.
  static AnyContent* read(Decoder& d);

private:
  AnyContent() = default;
  ~AnyContent() = default;
  Any* values() { return reinterpret_cast<Any*>(this + 1); }
  const Any* values() const { return reinterpret_cast<const Any*>(this + 1); }
  // Makes room for `n` values in all; returns the content that has it.
  static AnyContent* grow(AnyContent* c, std::size_t n);
  void raw_at(std::size_t i, std::string_view bytes);

  std::uint32_t n_ = 0;
  std::uint32_t cap_ = 0;
  // The bytes each value was decoded from (null, or empty entries, for
  // values that re-encode to their bytes and for local values), so that a
  // value re-encodes exactly as it arrived (a BigInt 1 stays tag 122).
  std::vector<std::string>* raw_ = nullptr;
};
static_assert(sizeof(AnyContent) % alignof(Any) == 0);
struct BinaryContent {
  Binary data;
  void write(Encoder& e) const { e.var_buf(data); }
  void read(Decoder& d);
};
struct EmbedContent {
  Any value;
  void write(Encoder& e) const;
  bool read(Decoder& d);
};
// `ident` stands for the JavaScript identity of an object value: Yjs
// compares format values with === in places, and a value it copies from
// one format item into another (a negation, the formatting in force) stays
// the same object there. Decoded values and values from API calls get a
// fresh identity; copies keep theirs.
struct FormatContent {
  std::string key;
  Any value;
  std::uint64_t ident = 0;
  void write(Encoder& e) const;
  bool read(Decoder& d);
};
std::uint64_t new_value_ident();
struct DocContent {
  std::string guid;
  Any opts;
  void write(Encoder& e) const;
  void read(Decoder& d);
};

struct Item {
  ID id;
  ID origin;        // valid when kHasOrigin
  ID right_origin;  // valid when kHasRightOrigin
  Item* left = nullptr;
  Item* right = nullptr;
  Branch* parent = nullptr;
  const std::string* parent_sub = nullptr;  // key owned by parent->map
  void* payload = nullptr;                  // by kind; char[] for strings
  std::uint64_t length = 0;
  std::uint32_t str_bytes = 0;
  std::uint8_t kind = kGC;
  std::uint8_t flags = 0;
  // A search marker points at this item. A byte of its own, apart from
  // `flags`: readers of an array move markers under DocImpl::marker_mutex
  // while other readers test `flags` unlocked.
  std::uint8_t marked = 0;

  bool deleted() const { return kind == kGC || (flags & kIsDeleted); }
  bool countable() const { return flags & kCountable; }
  bool keep() const { return flags & kKeep; }
  bool is_gc() const { return kind == kGC; }
  bool has_origin() const { return flags & kHasOrigin; }
  bool has_right_origin() const { return flags & kHasRightOrigin; }
  ID last_id() const { return ID{id.client, id.clock + length - 1}; }
  void mark_deleted() { flags |= kIsDeleted; }

  std::string_view str() const {
    return {(flags & kInlineStr) ? reinterpret_cast<const char*>(&payload) : static_cast<const char*>(payload),
            str_bytes};
  }
  JsonContent& json() const { return *static_cast<JsonContent*>(payload); }
  AnyContent& any() const { return *static_cast<AnyContent*>(payload); }
  BinaryContent& binary() const { return *static_cast<BinaryContent*>(payload); }
  EmbedContent& embed() const { return *static_cast<EmbedContent*>(payload); }
  FormatContent& format() const { return *static_cast<FormatContent*>(payload); }
  DocContent& doc() const { return *static_cast<DocContent*>(payload); }
  Branch* type() const { return static_cast<Branch*>(payload); }
};

// Storage for a document's items: slabs that grow geometrically and a free
// list, so that items need no malloc of their own (nor its header), sit
// near their neighbours in memory, and go away together with the document.
// A decoder that knows how many items a large update brings reserves them
// in one slab of whole 2 MB pages, which the kernel may back with huge
// pages: the first apply into fresh memory then takes a page fault per
// 2 MB instead of one per 4 KB. Only the document's writer uses it.
class ItemPool {
public:
  ItemPool() = default;
  ItemPool(const ItemPool&) = delete;
  ItemPool& operator=(const ItemPool&) = delete;
  ~ItemPool();
  Item* alloc() {
    Item* p;
    if (free_) {
      p = free_;
      free_ = free_->right;
    } else {
      if (used_ == cap_) grow();
      p = slabs_.back().items + used_++;
    }
    return new (p) Item();
  }
  // The item's payload must already be freed.
  void release(Item* p) {
    p->right = free_;
    free_ = p;
  }
  // Makes room for `n` more items without further slabs, when that is
  // worth a slab of its own (small counts are left to the usual growth).
  void reserve(std::size_t n);

private:
  struct Slab {
    Item* items;
    std::size_t bytes;  // 0: from operator new, else mapped
  };
  void grow();
  std::vector<Slab> slabs_;
  std::size_t cap_ = 0;   // items in the newest slab
  std::size_t used_ = 0;  // of which handed out
  Item* free_ = nullptr;
};
static_assert(std::is_trivially_destructible_v<Item>);

// Two optional ids (origins) are the same: both absent, or both present and equal.
inline bool same_opt_id(bool ha, const ID& a, bool hb, const ID& b) { return ha == hb && (!ha || a == b); }

}  // namespace ycrdt::internal
