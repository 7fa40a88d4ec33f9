// Internal model of a document: items (the structs of the list CRDT, GC
// structs included), the shared types' nodes (Branch), per-client struct
// lists, the transaction state and the document itself.
//
// One Item represents both Yjs's Item and its GC struct (kind == kGC): a
// GC struct is just an item with no parent and no content, which lets the
// collector turn items into GC structs in place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ycrdt/any.hpp"
#include "ycrdt/doc.hpp"
#include "ycrdt/encoding.hpp"
#include "ycrdt/id.hpp"

namespace ycrdt::internal {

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
  // 8 is free: the search-marker bit lives in Item::marked (see there).
  kHasOrigin = 16,
  kHasRightOrigin = 32,
  kAscii = 64,  // string content is pure ASCII (bytes == UTF-16 units)
};

// JSON-ish contents keep the parsed value; they are written back with
// JSON.stringify's text, which is what Yjs writes too.
struct JsonContent {
  std::vector<Any> values;  // undefined is written as the text "undefined"
};
struct AnyContent {
  std::vector<Any> values;
  // The bytes each value was decoded from (empty for local values), so that
  // a value re-encodes exactly as it arrived (a BigInt 1 stays tag 122).
  std::vector<std::string> raw;
};
struct BinaryContent {
  Binary data;
};
struct EmbedContent {
  Any value;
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
};
std::uint64_t new_value_ident();
struct DocContent {
  std::string guid;
  Any opts;
};

}  // namespace ycrdt::internal
namespace ycrdt {
struct Branch;
struct DocImpl;
}  // namespace ycrdt
namespace ycrdt::internal {
using ycrdt::Branch;
using ycrdt::DocImpl;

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

  std::string_view str() const { return {static_cast<const char*>(payload), str_bytes}; }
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
// Only the document's writer uses it.
class ItemPool {
public:
  ItemPool() = default;
  ItemPool(const ItemPool&) = delete;
  ItemPool& operator=(const ItemPool&) = delete;
  ~ItemPool() {
    for (Item* s : slabs_) ::operator delete(s);
  }
  Item* alloc() {
    Item* p;
    if (free_) {
      p = free_;
      free_ = free_->right;
    } else {
      if (used_ == cap_) grow();
      p = slabs_.back() + used_++;
    }
    return new (p) Item();
  }
  // The item's payload must already be freed.
  void release(Item* p) {
    p->right = free_;
    free_ = p;
  }

private:
  void grow() {
    cap_ = cap_ == 0 ? 16 : std::min<std::size_t>(cap_ * 2, 1024);
    slabs_.push_back(static_cast<Item*>(::operator new(cap_ * sizeof(Item))));
    used_ = 0;
  }
  std::vector<Item*> slabs_;
  std::size_t cap_ = 0;   // items in the newest slab
  std::size_t used_ = 0;  // of which handed out
  Item* free_ = nullptr;
};
static_assert(std::is_trivially_destructible_v<Item>);

// Frees the content payload (not nested branches: those are handled by the
// caller) and sets payload to null.
void free_payload(Item* item);
// Sets string content (UTF-8, valid) and the matching length/flags.
void set_string(Item* item, std::string_view s);
// Countable flag as content dictates.
inline bool kind_countable(std::uint8_t k) { return k != kDeleted && k != kFormat && k != kGC && k != kSkip; }

// `chars` counts the characters before `p` as `index` counts units (a
// string's code points, one per unit of any other content), for turning a
// character index into a unit index without walking from the start. It is
// kept only on branches that asked for it (Branch::track_chars) and is
// kUnknownChars where a change left it unknown; unit indexes, and so where
// markers go, never depend on it.
struct Marker {
  Item* p;
  std::uint64_t index;
  std::uint64_t ts;
  std::uint64_t chars;
};
inline constexpr std::uint64_t kUnknownChars = ~std::uint64_t(0);

}  // namespace ycrdt::internal
namespace ycrdt {
struct Branch {
  using Item = internal::Item;
  using Marker = internal::Marker;
  TypeKind kind = TypeKind::Undefined;
  bool has_formatting = false;
  // A format item was ever integrated here (unlike has_formatting, never
  // reset): without one, the formatting cleanups have nothing to remove.
  bool had_format_items = false;
  // Search markers: only arrays and texts keep them (as in Yjs), and a text
  // drops them for good once a format item arrives. A root that arrives
  // untyped has none until it is given its type.
  bool markers_enabled = false;
  // Some marker's item may have died or lost its mark since the last full
  // pass of update_marker_changes; while clear, every marker's item is live
  // and marked and that pass has nothing to move.
  bool markers_dirty = true;
  // Markers keep their character counts (Marker::chars): set by the first
  // character lookup on this branch; the others never pay for counting.
  bool track_chars = false;
  bool dead = false;            // collected; kept so handles stay safe
  DocImpl* doc = nullptr;
  Item* item = nullptr;                     // the item holding a nested type
  ID dead_id;                               // item id remembered after collection
  const std::string* root_name = nullptr;   // owned by DocImpl for roots
  std::string name;                         // XmlElement node name / XmlHook name
  Item* start = nullptr;
  std::uint64_t length = 0;
  // Looked up by string_view without building a string.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Item*, KeyHash, std::equal_to<>> map;
  std::vector<const std::string*> map_order;  // key insertion order
  // The first item of each key's chain of values (the map holds the last):
  // concurrent sets of a key are ordered from there, and walking back over
  // every overwritten value to find it costs a cache miss per value. Only
  // the writer uses it; an entry is a hint, checked before use.
  std::unordered_map<const std::string*, Item*> map_first;
  std::vector<Marker> markers;
  // The run of deleted items the last text deletion walked over (first and
  // last item), valid while DocImpl::list_epoch is unchanged: repeated
  // deletions at one place (a selection removed unit by unit, the delete
  // key held) would otherwise walk the whole growing run every time. No
  // item can enter the run without an integration, which moves the epoch.
  Item* del_run_from = nullptr;
  Item* del_run_to = nullptr;
  std::uint64_t del_run_epoch = 0;

  static bool kind_uses_markers(TypeKind k) {
    return k == TypeKind::Array || k == TypeKind::Text || k == TypeKind::XmlText;
  }
  // Gives a fresh node its kind (and the marker setting that goes with it).
  void set_kind(TypeKind k) {
    kind = k;
    markers_enabled = kind_uses_markers(k);
  }

  Item* map_get(std::string_view key) const {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  }
  // Returns the stable key string for `key`, creating an empty entry.
  const std::string* map_key(const std::string& key) {
    auto [it, inserted] = map.try_emplace(key, nullptr);
    if (inserted) map_order.push_back(&it->first);
    return &it->first;
  }
};
}  // namespace ycrdt
namespace ycrdt::internal {

// A struct list of one client, ordered by clock, addressed by flat index.
// Stored as a list of chunks of at most kMaxChunk pointers, so that a split
// or merge in the middle of a long list moves one chunk's tail, not the
// whole list's. Chunk start indexes are kept for index lookups; the chunk
// last looked up is remembered, since the algorithms walk neighbours.
// A struct list has no gaps (each struct starts where the one before it
// ends), so a clock search only compares the structs' first clocks.
class StructList {
public:
  static constexpr std::size_t kMaxChunk = 256;

  StructList() = default;
  StructList(const StructList& o)
      : chunks_(o.chunks_), starts_(o.starts_), firsts_(o.firsts_), size_(o.size_), last_(o.last_.load()) {}
  StructList(StructList&& o) noexcept
      : chunks_(std::move(o.chunks_)),
        starts_(std::move(o.starts_)),
        firsts_(std::move(o.firsts_)),
        size_(o.size_),
        last_(o.last_.load()) {}
  StructList& operator=(StructList o) noexcept {
    chunks_ = std::move(o.chunks_);
    starts_ = std::move(o.starts_);
    firsts_ = std::move(o.firsts_);
    size_ = o.size_;
    last_.store(o.last_.load(), std::memory_order_relaxed);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Item* operator[](std::size_t i) const {
    std::size_t k = chunk_of(i);
    return chunks_[k][i - starts_[k]];
  }
  Item*& at(std::size_t i) {
    std::size_t k = chunk_of(i);
    return chunks_[k][i - starts_[k]];
  }
  Item* back() const { return chunks_.back().back(); }
  void push_back(Item* it);
  void insert(std::size_t i, Item* it);
  void erase(std::size_t i, std::size_t n);
  // Index of the struct containing `clock` (which must be below the state).
  std::size_t find(Clock clock) const;
  Clock state() const { return empty() ? 0 : back()->id.clock + back()->length; }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& c : chunks_)
      for (Item* it : c) f(it);
  }

private:
  std::size_t chunk_of(std::size_t i) const {
    std::size_t k = last_.load(std::memory_order_relaxed);
    if (k < chunks_.size() && i >= starts_[k] && i < starts_[k] + chunks_[k].size()) return k;
    k = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin()) - 1;
    last_.store(k, std::memory_order_relaxed);
    return k;
  }
  void restart_from(std::size_t k);
  // After chunks [k, end) changed in place (no chunk added or removed) and
  // the list grew by `shift`: recomputes those chunks' entries and moves
  // the later starts without reading their items.
  void reindex(std::size_t k, std::size_t end, std::ptrdiff_t shift);

  std::vector<std::vector<Item*>> chunks_;
  std::vector<std::size_t> starts_;  // flat index of each chunk's first struct
  std::vector<Clock> firsts_;        // clock of each chunk's first struct
  std::size_t size_ = 0;
  // A hint only, written by concurrent readers too (hence atomic, relaxed:
  // any value is a valid hint).
  mutable std::atomic<std::size_t> last_{0};
};

// Delete set: per client, ranges (clock, len).
struct DeleteSet {
  std::map<ClientId, std::vector<std::pair<Clock, Clock>>> clients;
  // Clients in the order of their first deletion (a JavaScript Map's
  // order): the formatting cleanup visits deletions in this order.
  std::vector<ClientId> order;
  void add(ClientId c, Clock clock, Clock len) {
    auto [it, inserted] = clients.try_emplace(c);
    if (inserted) order.push_back(c);
    // Consecutive deletions extend the last range (sort_and_merge would
    // join them anyway).
    auto& v = it->second;
    if (!v.empty() && v.back().first + v.back().second == clock) {
      v.back().second += len;
      return;
    }
    v.emplace_back(clock, len);
  }
  void sort_and_merge();
  bool empty() const { return clients.empty(); }
  void write(Encoder& e) const;
  bool contains(const ID& id) const;
};

// Client -> clock, as an array sorted by client (iterates in the order a
// std::map would). A transaction's states usually name a client or two: a
// tree would cost a node allocation per client, twice per transaction, and
// a reused TxnState keeps this array's room.
struct ClockMap {
  using Entry = std::pair<ClientId, Clock>;
  using const_iterator = std::vector<Entry>::const_iterator;
  std::vector<Entry> v;
  const_iterator begin() const { return v.begin(); }
  const_iterator end() const { return v.end(); }
  std::size_t size() const { return v.size(); }
  const_iterator find(ClientId c) const {
    auto it = std::lower_bound(v.begin(), v.end(), c, [](const Entry& e, ClientId k) { return e.first < k; });
    return it != v.end() && it->first == c ? it : v.end();
  }
};

struct TxnState {
  ClockMap before_state;
  ClockMap after_state;  // filled at commit
  DeleteSet ds;
  std::vector<ID> merge_structs;
  std::unordered_set<Branch*> changed_texts;  // for the formatting cleanup
  bool local = true;
  std::vector<std::vector<std::uint8_t>> cleanup_updates;
  // Back to a fresh transaction's state, keeping the arrays' room (the
  // document keeps one finished TxnState for its next write transaction).
  void reset() {
    before_state.v.clear();
    after_state.v.clear();
    ds.clients.clear();
    ds.order.clear();
    merge_structs.clear();
    changed_texts.clear();
    local = true;
    cleanup_updates.clear();
  }
};

struct PendingStructs {
  std::vector<std::uint8_t> update;  // v1 update of structs waiting for dependencies
  std::map<ClientId, Clock> missing;
};

}  // namespace ycrdt::internal
namespace ycrdt {
struct DocImpl {
  using StructList = internal::StructList;
  using Item = internal::Item;
  using TxnState = internal::TxnState;
  using PendingStructs = internal::PendingStructs;
  // First member: destroyed last, after everything that points into it.
  internal::ItemPool pool;
  ClientId client_id = 0;
  bool gc = true;
  std::string guid;
  std::unordered_map<ClientId, StructList> clients;
  std::vector<std::unique_ptr<std::string>> root_names;  // insertion order
  std::unordered_map<std::string, std::unique_ptr<Branch>> share;
  std::vector<std::unique_ptr<Branch>> graveyard;  // collected nested types
  std::optional<PendingStructs> pending;
  std::optional<std::vector<std::uint8_t>> pending_ds;
  TxnState* txn = nullptr;
  std::unique_ptr<TxnState> spare_txn;  // a finished one, reset, for the next WriteTxn
  std::uint64_t marker_clock = 0;
  // Moves whenever an item enters a list or is freed by a merge (see
  // Branch::del_run_from).
  std::uint64_t list_epoch = 1;
  // Guards search markers (Branch::markers, Item::marked, marker_clock)
  // when a read moves them: reads run concurrently under the caller's
  // shared lock. Writers hold the exclusive lock and need not take it.
  std::mutex marker_mutex;
  bool local_op = false;  // a local type operation maintains search markers itself
  ClientId last_client_ = 0;            // see writer_list
  StructList* last_list_ = nullptr;

  ~DocImpl();

  Clock state(ClientId c) const {
    auto it = clients.find(c);
    return it == clients.end() ? 0 : it->second.state();
  }
  std::map<ClientId, Clock> state_map() const;
  void state_clocks(internal::ClockMap& out) const;  // the same, into a reused array
  Item* find(const ID& id);  // struct containing id (must exist)
  // For the writer only (it remembers the last hit): the client's struct
  // list, or null. Integration asks for the same few clients over and over;
  // lists are never removed and the map keeps its nodes in place.
  StructList* writer_list(ClientId c) {
    if (last_list_ && last_client_ == c) return last_list_;
    auto it = clients.find(c);
    if (it == clients.end()) return nullptr;
    last_client_ = c;
    last_list_ = &it->second;
    return last_list_;
  }
  // The same for a client that must have structs (a bug otherwise).
  StructList& writer_list_at(ClientId c) {
    if (last_list_ && last_client_ == c) return *last_list_;
    last_list_ = &clients.at(c);
    last_client_ = c;
    return *last_list_;
  }
  StructList& writer_list_or_add(ClientId c) {
    if (last_list_ && last_client_ == c) return *last_list_;
    last_client_ = c;
    last_list_ = &clients[c];
    return *last_list_;
  }
  Clock writer_state(ClientId c) {
    StructList* l = writer_list(c);
    return l ? l->state() : 0;
  }
  Item* writer_find(const ID& id) {
    StructList& l = writer_list_at(id.client);
    return l[l.find(id.clock)];
  }
  Branch* get_or_create_root(const std::string& name);
  // New item allocation / release.
  Item* alloc_item() { return pool.alloc(); }
  void free_item(Item* it);
  // Branch lifecycle for nested types.
  Branch* new_branch(TypeKind k) {
    auto* b = new Branch();
    b->set_kind(k);
    b->doc = this;
    return b;
  }
  void bury(Branch* b);  // move a collected nested branch to the graveyard
};
}  // namespace ycrdt
namespace ycrdt::internal {

// ---- operations shared by the library's translation units ----

// Splits `item` at `diff` (clock offset); returns the right part (already
// linked into the list, not yet inserted in the struct list).
Item* split_item(DocImpl& doc, Item* item, std::uint64_t diff);
Item* get_item_clean_start(DocImpl& doc, const ID& id);
Item* get_item_clean_end(DocImpl& doc, const ID& id);
void integrate_item(DocImpl& doc, Item* item, std::uint64_t offset);
void delete_item(DocImpl& doc, Item* item);
void add_struct(DocImpl& doc, Item* item);
void write_item(Encoder& e, const Item* item, std::uint64_t offset);
void write_content(Encoder& e, const Item* item, std::uint64_t offset);
// Moves content from clock offset `off` on into `right` (kind, payload,
// length, flags), leaving the head in `left`.
void split_content(Item* left, Item* right, std::uint64_t off);
// Creates and integrates a local item after `left` (before `right`).
Item* insert_local(DocImpl& doc, Branch* parent, Item* left, Item* right, const std::string* parent_sub,
                   std::uint8_t kind, void* payload, std::uint64_t length, std::uint32_t str_bytes = 0);
void add_changed_type(DocImpl& doc, Branch* type, const std::string* parent_sub);

// Search markers.
struct MarkerHit {
  Item* p;
  std::uint64_t index;
};
std::optional<MarkerHit> find_marker(DocImpl& doc, Branch* b, std::uint64_t index);
// `chars`: the change in characters that goes with the change of `len` units.
void update_marker_changes(Branch* b, std::uint64_t index, std::int64_t len, std::int64_t chars);
// Characters of a live countable item: a string's code points, one per unit
// of any other content.
std::uint64_t item_chars(const Item* item);
// Every marker of the branch forgets its character count.
void forget_marker_chars(Branch* b);
void clear_markers(Branch* b);

// Content helpers.
std::uint64_t content_len(const Item* item);
// The values of the content as Value (for lists and maps).
void content_values(const Item* item, std::vector<Value>& out);
Value content_last_value(const Item* item);

// Root key of a root branch.
const std::string& root_key(const Branch* b);

// Encoding the doc state.
void write_state_as_update(const DocImpl& doc, Encoder& e, const std::map<ClientId, Clock>& sv);
void write_state_as_update(const DocImpl& doc, Encoder& e, const ClockMap& sv);
DeleteSet delete_set_from_store(const DocImpl& doc);

// Text formatting cleanup (defined with the text operations).
void cleanup_ytext_after_transaction(DocImpl& doc, TxnState& txn);

ClientId random_client_id();

// Begin/commit of an internal transaction (used by the cleanup).
void begin_txn(DocImpl& doc, TxnState& t);
TxnResult commit_txn(DocImpl& doc, TxnState& t, bool encode);
Result<void> apply_update_in_txn(DocImpl& doc, std::span<const std::uint8_t> update);

}  // namespace ycrdt::internal
