// The CRDT engine: struct lists, item integration with Yjs's conflict
// resolution, splitting and merging of items, deletion, garbage collection,
// search markers, and writing structs in the v1 format.
#include "ycrdt/store.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ycrdt/util.hpp"

namespace ycrdt::internal {

// ---------------------------------------------------------------- content

void free_payload(Item* item) {
  if (!item->payload) return;
  switch (item->kind) {
    case kString: std::free(item->payload); break;
    case kJSON: delete static_cast<JsonContent*>(item->payload); break;
    case kAny: delete static_cast<AnyContent*>(item->payload); break;
    case kBinary: delete static_cast<BinaryContent*>(item->payload); break;
    case kEmbed: delete static_cast<EmbedContent*>(item->payload); break;
    case kFormat: delete static_cast<FormatContent*>(item->payload); break;
    case kDoc: delete static_cast<DocContent*>(item->payload); break;
    case kType: delete static_cast<Branch*>(item->payload); break;
    default: break;
  }
  item->payload = nullptr;
  item->str_bytes = 0;
}

std::uint64_t new_value_ident() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// String payloads are malloc'd so that merging adjacent items (typing
// appends to the item on the left, one character at a time) can grow the
// left buffer in place instead of copying it.
static char* str_alloc(std::size_t n) {
  auto* p = static_cast<char*>(std::malloc(n ? n : 1));
  if (!p) throw std::bad_alloc();
  return p;
}

void set_string(Item* item, std::string_view s) {
  char* p = str_alloc(s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  item->payload = p;
  item->str_bytes = static_cast<std::uint32_t>(s.size());
  if (is_ascii(s)) {
    item->flags |= kAscii;
    item->length = s.size();
  } else {
    item->flags &= static_cast<std::uint8_t>(~kAscii);
    item->length = utf16_len(s);
  }
}

std::uint64_t content_len(const Item* item) {
  switch (item->kind) {
    case kJSON: return item->json().values.size();
    case kAny: return item->any().values.size();
    case kBinary:
    case kEmbed:
    case kFormat:
    case kType:
    case kDoc: return 1;
    default: return item->length;
  }
}

namespace {

// Byte offset of UTF-16 offset `off` in valid UTF-8 `s`; sets `mid_pair`
// when `off` falls between the two halves of a surrogate pair (the byte
// offset then points at the start of that 4-byte sequence).
std::size_t utf16_to_byte(std::string_view s, std::uint64_t off, bool& mid_pair) {
  mid_pair = false;
  std::size_t i = 0;
  std::uint64_t u = 0;
  while (i < s.size() && u < off) {
    std::size_t n = utf8_seq_len(static_cast<unsigned char>(s[i]));
    std::uint64_t units = n == 4 ? 2 : 1;
    if (u + units > off) {
      mid_pair = true;
      return i;
    }
    u += units;
    i += n;
  }
  return i;
}

const char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

// Splits the content of `left` at `off`; the right part goes to `right`.
void split_content(Item* left, Item* right, std::uint64_t off) {
  right->kind = left->kind;
  switch (left->kind) {
    case kString: {
      // The left part stays in its buffer (it never grows: a split pair
      // leaves 3 bytes of U+FFFD where 4 were); the right part is copied.
      std::string_view s = left->str();
      char* buf = static_cast<char*>(left->payload);
      std::uint64_t total = left->length;
      if (left->flags & kAscii) {
        set_string(right, s.substr(off));
        left->str_bytes = static_cast<std::uint32_t>(off);
        left->length = off;
        break;
      }
      bool mid = false;
      std::size_t b = utf16_to_byte(s, off, mid);
      if (mid) {
        // Both halves of the split pair become U+FFFD, as Yjs does: one
        // character becomes two, which no marker's count has seen.
        if (left->parent) forget_marker_chars(left->parent);
        std::string r = kReplacement;
        r.append(s.substr(b + 4));
        set_string(right, r);
        std::memcpy(buf + b, kReplacement, 3);
        left->str_bytes = static_cast<std::uint32_t>(b + 3);
      } else {
        set_string(right, s.substr(b));
        left->str_bytes = static_cast<std::uint32_t>(b);
      }
      right->length = total - off;
      left->length = off;
      if (is_ascii(left->str())) left->flags |= kAscii;
      break;
    }
    case kDeleted:
      right->length = left->length - off;
      left->length = off;
      break;
    case kJSON: {
      auto* c = new JsonContent();
      auto& v = left->json().values;
      c->values.assign(std::make_move_iterator(v.begin() + static_cast<std::ptrdiff_t>(off)),
                       std::make_move_iterator(v.end()));
      v.resize(off);
      right->payload = c;
      break;
    }
    case kAny: {
      auto* c = new AnyContent();
      auto& v = left->any().values;
      c->values.assign(std::make_move_iterator(v.begin() + static_cast<std::ptrdiff_t>(off)),
                       std::make_move_iterator(v.end()));
      v.resize(off);
      auto& raw = left->any().raw;  // may be shorter than the values
      if (raw.size() > off) {
        c->raw.assign(std::make_move_iterator(raw.begin() + static_cast<std::ptrdiff_t>(off)),
                      std::make_move_iterator(raw.end()));
        raw.resize(off);
      }
      right->payload = c;
      break;
    }
    default:
      // Other contents have length 1 and are never split.
      break;
  }
}

static bool merge_content(Item* left, Item* right) {
  switch (left->kind) {
    case kString: {
      std::size_t a = left->str_bytes, b = right->str_bytes;
      bool ascii = (left->flags & kAscii) && (right->flags & kAscii);
      std::uint64_t len = left->length + right->length;
      char* p = static_cast<char*>(left->payload);
      if (malloc_usable_size(p) < a + b) {
        // Grow by half again, so that a run of appends copies little.
        auto* q = static_cast<char*>(std::realloc(p, a + b + a / 2));
        if (!q) throw std::bad_alloc();
        p = q;
      }
      if (b) std::memcpy(p + a, right->payload, b);
      left->payload = p;
      left->str_bytes = static_cast<std::uint32_t>(a + b);
      if (ascii)
        left->flags |= kAscii;
      else
        left->flags &= static_cast<std::uint8_t>(~kAscii);
      left->length = len - right->length;  // caller adds right->length
      return true;
    }
    case kDeleted: return true;
    case kJSON: {
      auto& a = left->json().values;
      auto& b = right->json().values;
      a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
      return true;
    }
    case kAny: {
      auto& a = left->any().values;
      auto& b = right->any().values;
      auto& ra = left->any().raw;
      auto& rb = right->any().raw;
      if (!ra.empty() || !rb.empty()) {
        ra.resize(a.size());
        rb.resize(b.size());
        ra.insert(ra.end(), std::make_move_iterator(rb.begin()), std::make_move_iterator(rb.end()));
      }
      a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
      return true;
    }
    default: return false;
  }
}

// ---------------------------------------------------------------- store

void StructList::restart_from(std::size_t k) {
  starts_.resize(chunks_.size());
  firsts_.resize(chunks_.size());
  std::size_t at = k == 0 ? 0 : starts_[k - 1] + chunks_[k - 1].size();
  for (std::size_t j = k; j < chunks_.size(); j++) {
    starts_[j] = at;
    firsts_[j] = chunks_[j].front()->id.clock;
    at += chunks_[j].size();
  }
  size_ = at;
}

void StructList::reindex(std::size_t k, std::size_t end, std::ptrdiff_t shift) {
  std::size_t at = k == 0 ? 0 : starts_[k - 1] + chunks_[k - 1].size();
  for (std::size_t j = k; j < end; j++) {
    starts_[j] = at;
    firsts_[j] = chunks_[j].front()->id.clock;
    at += chunks_[j].size();
  }
  for (std::size_t j = end; j < chunks_.size(); j++) starts_[j] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts_[j]) + shift);
  size_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size_) + shift);
}

void StructList::push_back(Item* it) {
  if (chunks_.empty() || chunks_.back().size() >= kMaxChunk) {
    chunks_.emplace_back().reserve(kMaxChunk);
    starts_.push_back(size_);
    firsts_.push_back(it->id.clock);
  }
  chunks_.back().push_back(it);
  size_++;
}

void StructList::insert(std::size_t i, Item* it) {
  if (i == size_) {
    push_back(it);
    return;
  }
  std::size_t k = chunk_of(i);
  auto& c = chunks_[k];
  c.insert(c.begin() + static_cast<std::ptrdiff_t>(i - starts_[k]), it);
  if (c.size() > kMaxChunk) {
    // Split the full chunk in two halves.
    std::vector<Item*> tail(c.begin() + static_cast<std::ptrdiff_t>(c.size() / 2), c.end());
    c.resize(c.size() / 2);
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(k + 1), std::move(tail));
    restart_from(k);
    return;
  }
  reindex(k, k + 1, 1);
}

void StructList::erase(std::size_t i, std::size_t n) {
  if (n == 0) return;
  const std::size_t erased = n, chunk_count = chunks_.size();
  std::size_t k = chunk_of(i);
  std::size_t first = k;
  std::size_t off = i - starts_[k];
  while (n > 0) {
    auto& c = chunks_[k];
    std::size_t m = std::min(n, c.size() - off);
    c.erase(c.begin() + static_cast<std::ptrdiff_t>(off), c.begin() + static_cast<std::ptrdiff_t>(off + m));
    n -= m;
    off = 0;
    k++;
  }
  // Drop emptied chunks and join a small chunk with its neighbour.
  std::size_t end = std::min(k, chunks_.size());
  for (std::size_t j = end; j-- > first;) {
    const auto jj = static_cast<std::ptrdiff_t>(j);
    if (chunks_[j].empty()) {
      chunks_.erase(chunks_.begin() + jj);
    } else if (j + 1 < chunks_.size() && chunks_[j].size() + chunks_[j + 1].size() <= kMaxChunk / 2) {
      chunks_[j].insert(chunks_[j].end(), chunks_[j + 1].begin(), chunks_[j + 1].end());
      chunks_.erase(chunks_.begin() + jj + 1);
    }
  }
  last_ = 0;
  if (chunks_.size() == chunk_count)
    reindex(first, end, -static_cast<std::ptrdiff_t>(erased));
  else
    restart_from(first < chunks_.size() ? first : chunks_.size());
}

// Index of the last of the `n` structs `v` (ascending by clock) that starts
// at or before `clock` (v[0] does): a binary search without branches on
// the data, which the processor could not predict here.
static inline std::size_t last_at_or_before(Item* const* v, std::size_t n, Clock clock) {
  Item* const* base = v;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half]->id.clock <= clock ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - v);
}

// The same over the chunks' first clocks.
static inline std::size_t last_at_or_before(const Clock* v, std::size_t n, Clock clock) {
  const Clock* base = v;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] <= clock ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - v);
}

std::size_t StructList::find(Clock clock) const {
  const std::size_t n = chunks_.size();
  if (n == 0 || clock < firsts_[0]) return size_;
  // Lookups cluster: try the chunk of the last lookup and the last chunk
  // (appends) before a binary search over the chunks' first clocks.
  std::size_t k = last_.load(std::memory_order_relaxed);
  if (!(k < n && clock >= firsts_[k] && (k + 1 == n || clock < firsts_[k + 1]))) {
    k = last_at_or_before(firsts_.data(), n, clock);
  }
  const auto& c = chunks_[k];
  const Item* last = c.back();
  std::size_t idx;
  if (clock >= last->id.clock) {
    idx = c.size() - 1;
    // Only the list's last struct has no successor to bound it.
    if (k + 1 == n && clock - last->id.clock >= last->length) return size_;
  } else {
    idx = last_at_or_before(c.data(), c.size(), clock);
  }
  last_.store(k, std::memory_order_relaxed);
  return starts_[k] + idx;
}

}  // namespace ycrdt::internal
namespace ycrdt {
using namespace internal;
DocImpl::~DocImpl() {
  for (auto& [client, list] : clients)
    list.for_each([](Item* it) {
      if (it->kind == kType) {
        delete static_cast<Branch*>(it->payload);
        it->payload = nullptr;
      }
      free_payload(it);  // the items themselves go with the pool
    });
}

std::map<ClientId, Clock> DocImpl::state_map() const {
  std::map<ClientId, Clock> m;
  for (const auto& [c, l] : clients) m[c] = l.state();
  return m;
}

void DocImpl::state_clocks(internal::ClockMap& out) const {
  out.v.clear();
  for (const auto& [c, l] : clients) out.v.emplace_back(c, l.state());
  std::sort(out.v.begin(), out.v.end());
}

Item* DocImpl::find(const ID& id) {
  auto& l = clients.at(id.client);
  return l[l.find(id.clock)];
}

Branch* DocImpl::get_or_create_root(const std::string& name) {
  auto it = share.find(name);
  if (it != share.end()) return it->second.get();
  auto b = std::make_unique<Branch>();
  b->doc = this;
  root_names.push_back(std::make_unique<std::string>(name));
  b->root_name = root_names.back().get();
  Branch* raw = b.get();
  share.emplace(name, std::move(b));
  return raw;
}

void DocImpl::free_item(Item* it) {
  free_payload(it);
  pool.release(it);
}

void DocImpl::bury(Branch* b) {
  if (b->item) b->dead_id = b->item->id;
  b->dead = true;
  b->item = nullptr;
  b->start = nullptr;
  b->length = 0;
  b->map.clear();
  b->map_order.clear();
  b->map_first.clear();
  b->markers.clear();
  graveyard.emplace_back(b);
}

}  // namespace ycrdt
namespace ycrdt::internal {

const std::string& root_key(const Branch* b) { return *b->root_name; }

void add_struct(DocImpl& doc, Item* item) { doc.writer_list_or_add(item->id.client).push_back(item); }

// ---------------------------------------------------------------- markers

void clear_markers(Branch* b) {
  for (auto& m : b->markers) m.p->marked = 0;
  b->markers.clear();
}

std::uint64_t item_chars(const Item* item) {
  if (item->kind != kString || (item->flags & kAscii)) return item->length;
  // Valid UTF-8: a byte from 0xF0 up leads a character of two units.
  std::uint64_t pairs = 0;
  for (unsigned char c : item->str()) pairs += c >= 0xF0;
  return item->length - pairs;
}

void forget_marker_chars(Branch* b) {
  for (auto& m : b->markers) m.chars = kUnknownChars;
}

namespace {
constexpr std::size_t kMaxMarkers = 80;

void shift_chars(std::uint64_t& chars, std::int64_t by) {
  if (chars != kUnknownChars) chars = static_cast<std::uint64_t>(static_cast<std::int64_t>(chars) + by);
}

// Moves markers that point at `from` (about to be freed) to `to`.
void retarget_markers(Item* from, Item* to, std::uint64_t index_shift, std::uint64_t chars_shift) {
  Branch* b = from->parent;
  if (!b) return;
  for (auto& m : b->markers)
    if (m.p == from) {
      m.p = to;
      m.index -= index_shift;
      shift_chars(m.chars, -static_cast<std::int64_t>(chars_shift));
      to->marked = 1;
    }
}
}  // namespace

std::optional<MarkerHit> find_marker(DocImpl& doc, Branch* b, std::uint64_t index) {
  if (!b->start || index == 0 || !b->markers_enabled) return std::nullopt;
  Marker* marker = nullptr;
  std::uint64_t best = ~std::uint64_t(0);
  for (auto& m : b->markers) {
    std::uint64_t d = m.index > index ? m.index - index : index - m.index;
    // As Yjs's reduce: the later marker wins a tie.
    if (d <= best) {
      best = d;
      marker = &m;
    }
  }
  Item* p = b->start;
  std::uint64_t pindex = 0;
  std::uint64_t pchars = b->track_chars ? 0 : kUnknownChars;
  if (marker) {
    p = marker->p;
    pindex = marker->index;
    pchars = marker->chars;
    marker->ts = doc.marker_clock++;
  }
  const bool counting = pchars != kUnknownChars;
  while (p->right && pindex < index) {
    if (!p->deleted() && p->countable()) {
      if (index < pindex + p->length) break;
      pindex += p->length;
      if (counting) pchars += item_chars(p);
    }
    p = p->right;
  }
  while (p->left && pindex > index) {
    p = p->left;
    if (!p->deleted() && p->countable()) {
      pindex -= p->length;
      if (counting) pchars -= item_chars(p);
    }
  }
  // Never stop on an item that its left neighbour could merge with.
  while (p->left && p->left->id.client == p->id.client && p->left->id.clock + p->left->length == p->id.clock &&
         !p->left->is_gc()) {
    p = p->left;
    if (!p->deleted() && p->countable()) {
      pindex -= p->length;
      if (counting) pchars -= item_chars(p);
    }
  }
  // The walk can end on a deleted item: the next update moves the marker.
  if (p->deleted() || !p->countable()) b->markers_dirty = true;
  auto overwrite = [&](Marker& m) {
    if (m.p != p)
      for (const Marker& o : b->markers)
        if (&o != &m && o.p == m.p) b->markers_dirty = true;  // o's item loses its mark
    m.p->marked = 0;
    m.p = p;
    p->marked = 1;
    m.index = pindex;
    m.chars = pchars;
    m.ts = doc.marker_clock++;
  };
  std::uint64_t dist = marker ? (marker->index > pindex ? marker->index - pindex : pindex - marker->index) : 0;
  if (marker && dist * kMaxMarkers < b->length) {
    overwrite(*marker);
  } else if (b->markers.size() >= kMaxMarkers) {
    Marker* oldest = &b->markers[0];
    for (auto& m : b->markers)
      if (m.ts < oldest->ts) oldest = &m;
    overwrite(*oldest);
  } else {
    p->marked = 1;
    b->markers.push_back(Marker{p, pindex, doc.marker_clock++, pchars});
  }
  return MarkerHit{p, pindex};
}

void update_marker_changes(Branch* b, std::uint64_t index, std::int64_t len, std::int64_t chars) {
  const bool dirty = b->markers_dirty;
  if (len > 0) b->markers_dirty = false;  // the pass below restores the invariant
  // A marker moved to the start of a removed range lies inside it: its
  // characters before are not known from the counts alone.
  auto move = [&](Marker& m) {
    const std::int64_t ni = static_cast<std::int64_t>(m.index) + len;
    if (ni < static_cast<std::int64_t>(index)) {
      m.index = index;
      m.chars = kUnknownChars;
    } else {
      m.index = static_cast<std::uint64_t>(ni);
      shift_chars(m.chars, chars);
    }
  };
  if (len <= 0 || !dirty) {
    // Only indexes move (the order of the markers does not matter here).
    const std::uint64_t from = len > 0 ? index : index + 1;
    for (Marker& m : b->markers)
      if (m.index >= from) move(m);
    return;
  }
  for (std::size_t i = b->markers.size(); i-- > 0;) {
    Marker& m = b->markers[i];
    if (len > 0 && dirty) {
      Item* p = m.p;
      if (p->deleted() || !p->countable()) {
        // Move the marker left to the nearest live item; drop it when
        // there is none or another marker is there already.
        p->marked = 0;
        while (p && (p->deleted() || !p->countable())) {
          p = p->left;
          if (p && !p->deleted() && p->countable()) {
            m.index -= p->length;
            shift_chars(m.chars, -static_cast<std::int64_t>(item_chars(p)));
          }
        }
        if (!p || p->marked) {
          b->markers.erase(b->markers.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        m.p = p;
      }
      p->marked = 1;  // the common case: the marker's item is still live
    }
    if (index < m.index || (len > 0 && index == m.index)) move(m);
  }
}

// ---------------------------------------------------------------- transactions

void add_changed_type(DocImpl& doc, Branch* type, const std::string*) {
  TxnState* t = doc.txn;
  if (!t) return;
  if (type->kind != TypeKind::Text && type->kind != TypeKind::XmlText) return;
  Item* item = type->item;
  if (!item) {
    t->changed_texts.insert(type);
    return;
  }
  auto it = t->before_state.find(item->id.client);
  Clock before = it == t->before_state.end() ? 0 : it->second;
  if (item->id.clock < before && !item->deleted()) t->changed_texts.insert(type);
}

// ---------------------------------------------------------------- split / find

Item* split_item(DocImpl& doc, Item* left, std::uint64_t diff) {
  Item* right = doc.alloc_item();
  right->id = ID{left->id.client, left->id.clock + diff};
  right->left = left;
  right->origin = ID{left->id.client, left->id.clock + diff - 1};
  right->right = left->right;
  right->right_origin = left->right_origin;
  right->parent = left->parent;
  right->parent_sub = left->parent_sub;
  right->flags = static_cast<std::uint8_t>((left->flags & (kCountable | kIsDeleted | kKeep | kHasRightOrigin)) |
                                           kHasOrigin);
  right->length = left->length - diff;
  split_content(left, right, diff);
  if (left->kind != kString) left->length = diff;
  left->right = right;
  if (right->right) right->right->left = right;
  if (doc.txn) doc.txn->merge_structs.push_back(right->id);
  if (right->parent_sub && !right->right && right->parent) right->parent->map[*right->parent_sub] = right;
  return right;
}

static std::size_t find_index_clean_start(DocImpl& doc, StructList& structs, Clock clock) {
  std::size_t index = structs.find(clock);
  Item* s = structs[index];
  if (s->id.clock < clock && !s->is_gc()) {
    structs.insert(index + 1, split_item(doc, s, clock - s->id.clock));
    return index + 1;
  }
  return index;
}

Item* get_item_clean_start(DocImpl& doc, const ID& id) {
  auto& structs = doc.writer_list_at(id.client);
  return structs[find_index_clean_start(doc, structs, id.clock)];
}

Item* get_item_clean_end(DocImpl& doc, const ID& id) {
  auto& structs = doc.writer_list_at(id.client);
  std::size_t index = structs.find(id.clock);
  Item* s = structs[index];
  if (id.clock != s->id.clock + s->length - 1 && !s->is_gc())
    structs.insert(index + 1, split_item(doc, s, id.clock - s->id.clock + 1));
  return s;
}

// ---------------------------------------------------------------- integrate

namespace {
inline bool same_opt_id(bool ha, const ID& a, bool hb, const ID& b) { return ha == hb && (!ha || a == b); }

// Set of item pointers for the conflict scan: an inline array while small
// (the usual case), an open-addressing table once many concurrent items
// share a place. Clearing is O(1) (a generation stamp), since the scan
// clears its set whenever it moves past a run of items.
struct PtrSet {
  static constexpr std::size_t kSmall = 16;
  Item* v[kSmall];
  std::size_t n = 0;
  bool big = false;
  struct Slot {
    Item* p = nullptr;
    std::uint32_t gen = 0;
  };
  std::vector<Slot> tab;
  std::uint32_t gen = 1;
  std::size_t count = 0;

  std::size_t slot_of(const Item* p) const {
    auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ULL;
    std::size_t mask = tab.size() - 1;
    std::size_t i = static_cast<std::size_t>(h >> 32) & mask;
    while (tab[i].gen == gen && tab[i].p != p) i = (i + 1) & mask;
    return i;
  }
  void put(Item* p) {
    if ((count + 1) * 2 > tab.size()) {
      std::vector<Slot> old;
      old.swap(tab);
      std::uint32_t old_gen = gen;
      tab.assign(old.empty() ? 64 : old.size() * 2, Slot{});
      gen = 1;
      count = 0;
      for (const Slot& s : old)
        if (s.gen == old_gen) put(s.p);
    }
    std::size_t i = slot_of(p);
    if (tab[i].gen != gen) {
      tab[i] = Slot{p, gen};
      count++;
    }
  }
  void add(Item* p) {
    if (big) {
      put(p);
      return;
    }
    if (n < kSmall) {
      v[n++] = p;
      return;
    }
    big = true;
    for (std::size_t i = 0; i < n; i++) put(v[i]);
    put(p);
    n = 0;
  }
  bool has(Item* p) const {
    if (big) return tab[slot_of(p)].gen == gen;
    return std::find(v, v + n, p) != v + n;
  }
  void clear() {
    n = 0;
    if (big) {
      big = false;
      count = 0;
      if (++gen == 0) {  // stamps wrapped: forget every slot
        std::fill(tab.begin(), tab.end(), Slot{});
        gen = 1;
      }
    }
  }
};

// The item holding `o`'s origin. Usually that is `o`'s left neighbour (an
// item typed after another, or split from it): checked first, as it is
// already in cache, before a struct-list search.
inline Item* origin_item(DocImpl& doc, const Item* o) {
  const Item* l = o->left;
  if (l && l->id.client == o->origin.client && o->origin.clock >= l->id.clock &&
      o->origin.clock - l->id.clock < l->length)
    return o->left;
  return doc.writer_find(o->origin);
}

// The first item of `key`'s chain in map `b`. The remembered one is right
// when it is still a live item of that chain with nothing on its left (a
// chain has one such item); otherwise it is found by walking back.
Item* map_chain_start(Branch* b, const std::string* key) {
  Item*& first = b->map_first[key];
  if (first && !first->left && first->parent == b && first->parent_sub == key && !first->is_gc()) return first;
  Item* o = b->map_get(*key);
  while (o && o->left) o = o->left;
  first = o;
  return o;
}
}  // namespace

void integrate_item(DocImpl& doc, Item* item, std::uint64_t offset) {
  if (item->is_gc()) {
    if (offset > 0) {
      item->id.clock += offset;
      item->length -= offset;
    }
    add_struct(doc, item);
    return;
  }
  if (offset > 0) {
    item->id.clock += offset;
    item->left = get_item_clean_end(doc, ID{item->id.client, item->id.clock - 1});
    item->origin = item->left->last_id();
    item->flags |= kHasOrigin;
    // Drop the first `offset` units of content.
    Item tmp;
    tmp.kind = item->kind;
    tmp.flags = item->flags;
    tmp.payload = item->payload;
    tmp.str_bytes = item->str_bytes;
    tmp.length = item->length;
    Item right;
    split_content(&tmp, &right, offset);
    free_payload(&tmp);
    item->payload = right.payload;
    item->str_bytes = right.str_bytes;
    item->flags = static_cast<std::uint8_t>((item->flags & ~kAscii) | (right.flags & kAscii));
    item->length -= offset;
  }
  Branch* parent = item->parent;
  if (!parent) {
    // Parent unknown or collected: keep only a GC struct.
    free_payload(item);  // a nested type's branch is still empty here
    item->kind = kGC;
    item->flags = 0;
    item->parent_sub = nullptr;
    add_struct(doc, item);
    return;
  }
  if (!doc.local_op) clear_markers(parent);
  ++doc.list_epoch;
  if ((!item->left && (!item->right || item->right->left)) || (item->left && item->left->right != item->right)) {
    Item* left = item->left;
    Item* o;
    if (left) {
      o = left->right;
    } else if (item->parent_sub) {
      o = map_chain_start(parent, item->parent_sub);
    } else {
      o = parent->start;
    }
    // Kept per thread and cleared by generation stamp: a scan that goes
    // past the inline buffer reuses the table of an earlier scan instead of
    // allocating and growing one each time.
    thread_local PtrSet conflicting, before_origin;
    conflicting.clear();
    before_origin.clear();
    while (o && o != item->right) {
      before_origin.add(o);
      conflicting.add(o);
      if (same_opt_id(item->has_origin(), item->origin, o->has_origin(), o->origin)) {
        if (o->id.client < item->id.client) {
          left = o;
          conflicting.clear();
        } else if (same_opt_id(item->has_right_origin(), item->right_origin, o->has_right_origin(),
                               o->right_origin)) {
          break;
        }
      } else if (Item* oo = o->has_origin() ? origin_item(doc, o) : nullptr; oo && before_origin.has(oo)) {
        if (!conflicting.has(oo)) {
          left = o;
          conflicting.clear();
        }
      } else {
        break;
      }
      o = o->right;
    }
    item->left = left;
  }
  if (item->left) {
    item->right = item->left->right;
    item->left->right = item;
  } else {
    Item* r;
    if (item->parent_sub) {
      r = map_chain_start(parent, item->parent_sub);
      parent->map_first[item->parent_sub] = item;
    } else {
      r = parent->start;
      parent->start = item;
    }
    item->right = r;
  }
  if (item->right) {
    item->right->left = item;
  } else if (item->parent_sub) {
    parent->map[*item->parent_sub] = item;
    if (item->left) delete_item(doc, item->left);
  }
  if (!item->parent_sub && item->countable() && !item->deleted()) parent->length += item->length;
  add_struct(doc, item);
  // Content integration.
  switch (item->kind) {
    case kDeleted:
      if (doc.txn) doc.txn->ds.add(item->id.client, item->id.clock, item->length);
      item->mark_deleted();
      break;
    case kFormat:
      clear_markers(parent);
      parent->markers_enabled = false;
      parent->has_formatting = true;
      parent->had_format_items = true;
      break;
    case kType: {
      Branch* b = item->type();
      b->doc = &doc;
      b->item = item;
      break;
    }
    default: break;
  }
  add_changed_type(doc, parent, item->parent_sub);
  if ((parent->item && parent->item->deleted()) || (item->parent_sub && item->right)) delete_item(doc, item);
}

// ---------------------------------------------------------------- delete

static void delete_type_children(DocImpl& doc, Branch* b) {
  TxnState* t = doc.txn;
  auto before = [&](const Item* it) {
    if (!t) return Clock(0);
    auto f = t->before_state.find(it->id.client);
    return f == t->before_state.end() ? Clock(0) : f->second;
  };
  for (Item* it = b->start; it; it = it->right) {
    if (!it->deleted())
      delete_item(doc, it);
    else if (t && it->id.clock < before(it))
      t->merge_structs.push_back(it->id);
  }
  for (const std::string* k : b->map_order) {
    Item* it = b->map[*k];
    if (!it) continue;
    if (!it->deleted())
      delete_item(doc, it);
    else if (t && it->id.clock < before(it))
      t->merge_structs.push_back(it->id);
  }
  if (t) t->changed_texts.erase(b);
}

void delete_item(DocImpl& doc, Item* item) {
  if (item->deleted()) return;
  Branch* parent = item->parent;
  if (item->countable() && !item->parent_sub && parent) parent->length -= item->length;
  item->mark_deleted();
  if (doc.txn) doc.txn->ds.add(item->id.client, item->id.clock, item->length);
  if (parent && item->marked) parent->markers_dirty = true;
  if (parent) {
    if (!doc.local_op) clear_markers(parent);
    add_changed_type(doc, parent, item->parent_sub);
  }
  if (item->kind == kType) delete_type_children(doc, item->type());
}

// ---------------------------------------------------------------- gc / merge

static void gc_item(DocImpl& doc, Item* item, bool parent_gcd);

static void gc_type_content(DocImpl& doc, Branch* b) {
  for (Item* it = b->start; it;) {
    Item* next = it->right;
    gc_item(doc, it, true);
    it = next;
  }
  b->start = nullptr;
  for (const std::string* k : b->map_order) {
    Item* it = b->map[*k];
    while (it) {
      Item* l = it->left;
      gc_item(doc, it, true);
      it = l;
    }
  }
  b->map.clear();
  b->map_order.clear();
  b->map_first.clear();
}

static void gc_item(DocImpl& doc, Item* item, bool parent_gcd) {
  if (item->is_gc()) return;
  if (item->kind == kType) {
    Branch* b = item->type();
    gc_type_content(doc, b);
    item->payload = nullptr;
    doc.bury(b);
  }
  free_payload(item);
  if (parent_gcd) {
    item->kind = kGC;
    item->flags = 0;
    if (item->marked && item->parent) item->parent->markers_dirty = true;
    item->marked = 0;
    item->parent = nullptr;
    item->parent_sub = nullptr;
  } else {
    item->kind = kDeleted;
    // Yjs keeps the countable bit of the original content here.
    item->flags = static_cast<std::uint8_t>((item->flags & (kIsDeleted | kKeep | kHasOrigin |
                                                            kHasRightOrigin | kCountable)) |
                                            kIsDeleted);
  }
}

// Whether merge_items would merge the two (the same tests, changing
// nothing): most neighbours do not merge, and finding out costs no map
// lookup this way.
static bool mergeable(const Item* left, const Item* right) {
  if (left->is_gc() || right->is_gc()) return left->is_gc() && right->is_gc();
  if (!(right->has_origin() && right->origin == left->last_id())) return false;
  if (left->right != right) return false;
  if (!same_opt_id(left->has_right_origin(), left->right_origin, right->has_right_origin(), right->right_origin))
    return false;
  if (left->id.client != right->id.client || left->id.clock + left->length != right->id.clock) return false;
  if (left->deleted() != right->deleted() || left->kind != right->kind) return false;
  return left->kind == kString || left->kind == kDeleted || left->kind == kJSON || left->kind == kAny;
}

// Item merge (Yjs's mergeWith); frees `right` when merged.
static bool merge_items(DocImpl& doc, Item* left, Item* right) {
  if (left->is_gc() || right->is_gc()) {
    if (!(left->is_gc() && right->is_gc())) return false;
    left->length += right->length;
    ++doc.list_epoch;
    doc.free_item(right);
    return true;
  }
  if (!(right->has_origin() && right->origin == left->last_id())) return false;
  if (left->right != right) return false;
  if (!same_opt_id(left->has_right_origin(), left->right_origin, right->has_right_origin(), right->right_origin))
    return false;
  if (left->id.client != right->id.client || left->id.clock + left->length != right->id.clock) return false;
  if (left->deleted() != right->deleted() || left->kind != right->kind) return false;
  const bool left_live = !left->deleted() && left->countable();
  const std::uint64_t left_chars =
      right->marked && left_live && right->parent && right->parent->track_chars ? item_chars(left) : 0;
  if (!merge_content(left, right)) return false;
  ++doc.list_epoch;
  if (right->marked) retarget_markers(right, left, left_live ? left->length : 0, left_chars);
  if (right->keep()) left->flags |= kKeep;
  left->right = right->right;
  if (left->right) left->right->left = left;
  left->length += right->length;
  doc.free_item(right);
  return true;
}

// Merges structs[pos] with its left neighbours as far as possible; returns
// the number merged away.
static std::size_t try_merge_with_lefts(DocImpl& doc, StructList& structs, std::size_t pos) {
  std::size_t i = pos;
  for (; i > 0; i--) {
    Item* left = structs[i - 1];
    Item* right = structs[i];
    if (left->deleted() == right->deleted() && left->is_gc() == right->is_gc() && mergeable(left, right)) {
      bool in_map = !right->is_gc() && right->parent_sub && right->parent &&
                    right->parent->map_get(*right->parent_sub) == right;
      Branch* p = right->parent;
      const std::string* sub = right->parent_sub;
      if (merge_items(doc, left, right)) {
        if (in_map) p->map[*sub] = left;
        structs.at(i) = nullptr;
        continue;
      }
    }
    break;
  }
  std::size_t merged = pos - i;
  if (merged) structs.erase(pos + 1 - merged, merged);
  return merged;
}

static void try_gc_delete_set(DocImpl& doc, const DeleteSet& ds) {
  for (const auto& [client, ranges] : ds.clients) {
    auto it = doc.clients.find(client);
    if (it == doc.clients.end()) continue;
    StructList& structs = it->second;
    for (std::size_t di = ranges.size(); di-- > 0;) {
      auto [clock, len] = ranges[di];
      Clock end = clock + len;
      if (clock >= structs.state()) continue;
      for (std::size_t si = structs.find(clock); si < structs.size() && structs[si]->id.clock < end; si++) {
        Item* s = structs[si];
        if (!s->is_gc() && s->deleted() && !s->keep()) gc_item(doc, s, false);
      }
    }
  }
}

static void try_merge_delete_set(DocImpl& doc, const DeleteSet& ds) {
  for (const auto& [client, ranges] : ds.clients) {
    auto it = doc.clients.find(client);
    if (it == doc.clients.end()) continue;
    StructList& structs = it->second;
    for (std::size_t di = ranges.size(); di-- > 0;) {
      auto [clock, len] = ranges[di];
      if (clock + len - 1 >= structs.state()) {
        if (clock >= structs.state()) continue;
      }
      Clock last = std::min<Clock>(clock + len - 1, structs.state() - 1);
      std::size_t most_right = std::min(structs.size() - 1, 1 + structs.find(last));
      for (std::ptrdiff_t si = static_cast<std::ptrdiff_t>(most_right);
           si > 0 && structs[static_cast<std::size_t>(si)]->id.clock >= clock;) {
        si -= 1 + static_cast<std::ptrdiff_t>(try_merge_with_lefts(doc, structs, static_cast<std::size_t>(si)));
      }
    }
  }
}

// ---------------------------------------------------------------- delete set

void DeleteSet::sort_and_merge() {
  for (auto& [c, v] : clients) {
    auto by_clock = [](auto& a, auto& b) { return a.first < b.first; };
    if (!std::is_sorted(v.begin(), v.end(), by_clock)) std::sort(v.begin(), v.end(), by_clock);
    std::size_t j = 1;
    for (std::size_t i = 1; i < v.size(); i++) {
      auto& l = v[j - 1];
      auto& r = v[i];
      if (l.first + l.second >= r.first) {
        l.second = std::max(l.second, r.first + r.second - l.first);
      } else {
        if (j < i) v[j] = r;
        j++;
      }
    }
    if (!v.empty()) v.resize(j);
  }
}

void DeleteSet::write(Encoder& e) const {
  e.var_uint(clients.size());
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    e.var_uint(it->first);
    e.var_uint(it->second.size());
    for (auto [clock, len] : it->second) {
      e.var_uint(clock);
      e.var_uint(len);
    }
  }
}

bool DeleteSet::contains(const ID& id) const {
  auto it = clients.find(id.client);
  if (it == clients.end()) return false;
  for (auto [c, l] : it->second)
    if (id.clock >= c && id.clock < c + l) return true;
  return false;
}

DeleteSet delete_set_from_store(const DocImpl& doc) {
  DeleteSet ds;
  for (const auto& [client, cl] : doc.clients) {
    auto& structs = const_cast<StructList&>(cl);
    std::vector<std::pair<Clock, Clock>> items;
    for (std::size_t i = 0; i < structs.size(); i++) {
      Item* s = structs[i];
      if (s->deleted()) {
        Clock clock = s->id.clock;
        Clock len = s->length;
        while (i + 1 < structs.size() && structs[i + 1]->deleted()) {
          len += structs[i + 1]->length;
          i++;
        }
        items.emplace_back(clock, len);
      }
    }
    if (!items.empty()) ds.clients[client] = std::move(items);
  }
  return ds;
}

// ---------------------------------------------------------------- writing

void write_content(Encoder& e, const Item* item, std::uint64_t offset) {
  switch (item->kind) {
    case kDeleted: e.var_uint(item->length - offset); break;
    case kJSON: {
      const auto& v = item->json().values;
      e.var_uint(v.size() - offset);
      for (std::size_t i = offset; i < v.size(); i++) e.var_string(v[i].is_undefined() ? "undefined" : v[i].to_json());
      break;
    }
    case kBinary: e.var_buf(item->binary().data); break;
    case kString: {
      std::string_view s = item->str();
      if (offset == 0) {
        e.var_string(s);
      } else if (item->flags & kAscii) {
        e.var_string(s.substr(offset));
      } else {
        bool mid = false;
        std::size_t b = utf16_to_byte(s, offset, mid);
        if (mid) {
          std::string t = kReplacement;
          t.append(s.substr(b + 4));
          e.var_string(t);
        } else {
          e.var_string(s.substr(b));
        }
      }
      break;
    }
    case kEmbed: e.var_string(item->embed().value.to_json()); break;
    case kFormat:
      e.var_string(item->format().key);
      e.var_string(item->format().value.to_json());
      break;
    case kType: {
      const Branch* b = item->type();
      switch (b->kind) {
        case TypeKind::Array: e.var_uint(0); break;
        case TypeKind::Map: e.var_uint(1); break;
        case TypeKind::Text: e.var_uint(2); break;
        case TypeKind::XmlElement:
          e.var_uint(3);
          e.var_string(b->name);
          break;
        case TypeKind::XmlFragment: e.var_uint(4); break;
        case TypeKind::XmlHook:
          e.var_uint(5);
          e.var_string(b->name);
          break;
        case TypeKind::XmlText: e.var_uint(6); break;
        case TypeKind::Undefined: e.var_uint(1); break;
      }
      break;
    }
    case kAny: {
      const auto& v = item->any().values;
      const auto& raw = item->any().raw;
      e.var_uint(v.size() - offset);
      for (std::size_t i = offset; i < v.size(); i++) {
        if (i < raw.size() && !raw[i].empty())
          e.bytes(raw[i].data(), raw[i].size());
        else
          e.any(v[i]);
      }
      break;
    }
    case kDoc:
      e.var_string(item->doc().guid);
      e.any(item->doc().opts);
      break;
    default: break;
  }
}

void write_item(Encoder& e, const Item* item, std::uint64_t offset) {
  if (item->is_gc()) {
    e.u8(0);
    e.var_uint(item->length - offset);
    return;
  }
  bool has_origin = offset > 0 || item->has_origin();
  ID origin = offset > 0 ? ID{item->id.client, item->id.clock + offset - 1} : item->origin;
  bool has_ro = item->has_right_origin();
  std::uint8_t info = static_cast<std::uint8_t>((item->kind & 0x1F) | (has_origin ? 0x80 : 0) |
                                                (has_ro ? 0x40 : 0) | (item->parent_sub ? 0x20 : 0));
  e.u8(info);
  if (has_origin) {
    e.var_uint(origin.client);
    e.var_uint(origin.clock);
  }
  if (has_ro) {
    e.var_uint(item->right_origin.client);
    e.var_uint(item->right_origin.clock);
  }
  if (!has_origin && !has_ro) {
    const Branch* p = item->parent;
    if (!p->item && !p->dead) {
      e.var_uint(1);
      e.var_string(root_key(p));
    } else {
      ID pid = p->item ? p->item->id : p->dead_id;
      e.var_uint(0);
      e.var_uint(pid.client);
      e.var_uint(pid.clock);
    }
    if (item->parent_sub) e.var_string(*item->parent_sub);
  }
  write_content(e, item, offset);
}

template <class Sv>
static void write_state_as_update_impl(const DocImpl& doc, Encoder& e, const Sv& sv) {
  // Scratch kept per thread: every committed transaction comes through here
  // and would otherwise allocate this list each time.
  thread_local std::vector<std::pair<ClientId, Clock>> sm;
  sm.clear();
  for (const auto& [client, list] : doc.clients) {
    auto it = sv.find(client);
    if (it == sv.end()) {
      sm.emplace_back(client, 0);
    } else if (list.state() > it->second) {
      sm.emplace_back(client, it->second);
    }
  }
  std::sort(sm.begin(), sm.end(), [](auto& a, auto& b) { return a.first > b.first; });
  e.var_uint(sm.size());
  for (auto [client, clock] : sm) {
    const StructList& structs = doc.clients.at(client);
    clock = std::max(clock, structs[0]->id.clock);
    std::size_t start = structs.find(clock);
    e.var_uint(structs.size() - start);
    e.var_uint(client);
    e.var_uint(clock);
    const Item* first = structs[start];
    write_item(e, first, clock - first->id.clock);
    for (std::size_t i = start + 1; i < structs.size(); i++) write_item(e, structs[i], 0);
  }
}

void write_state_as_update(const DocImpl& doc, Encoder& e, const std::map<ClientId, Clock>& sv) {
  write_state_as_update_impl(doc, e, sv);
}
void write_state_as_update(const DocImpl& doc, Encoder& e, const ClockMap& sv) {
  write_state_as_update_impl(doc, e, sv);
}

// ---------------------------------------------------------------- commit

void begin_txn(DocImpl& doc, TxnState& t) {
  doc.state_clocks(t.before_state);
  doc.txn = &t;
}

static void merge_after_txn(DocImpl& doc, TxnState& t, const ClockMap& after) {
  ++doc.list_epoch;
  if (doc.gc) try_gc_delete_set(doc, t.ds);
  try_merge_delete_set(doc, t.ds);
  for (const auto& [client, clock] : after) {
    auto bi = t.before_state.find(client);
    Clock before = bi == t.before_state.end() ? 0 : bi->second;
    if (before == clock) continue;
    StructList& structs = doc.writer_list_at(client);
    std::size_t first = std::max<std::size_t>(before < structs.state() ? structs.find(before) : structs.size(), 1);
    for (std::size_t i = structs.size() - 1; i >= first && i > 0;) {
      std::size_t m = try_merge_with_lefts(doc, structs, i);
      if (i < 1 + m) break;
      i -= 1 + m;
    }
  }
  for (std::size_t k = t.merge_structs.size(); k-- > 0;) {
    ID id = t.merge_structs[k];
    StructList& structs = doc.writer_list_at(id.client);
    std::size_t pos = structs.find(id.clock);
    if (pos + 1 < structs.size()) {
      if (try_merge_with_lefts(doc, structs, pos + 1) > 1) continue;
    }
    if (pos > 0) try_merge_with_lefts(doc, structs, pos);
  }
}

TxnResult commit_txn(DocImpl& doc, TxnState& t, bool encode) {
  TxnResult res;
  t.ds.sort_and_merge();
  doc.state_clocks(t.after_state);
  const ClockMap& after = t.after_state;
  doc.txn = nullptr;
  // Remote changes to formatted text get a cleanup transaction of their own.
  std::unique_ptr<TxnState> follow;
  if (!t.local) {
    bool need = false;
    for (Branch* b : t.changed_texts)
      if (!b->dead && (!b->item || !b->item->deleted()) && b->has_formatting) need = true;
    if (need) {
      follow = std::make_unique<TxnState>();
      begin_txn(doc, *follow);
      cleanup_ytext_after_transaction(doc, t);
      doc.txn = nullptr;
    }
  }
  merge_after_txn(doc, t, after);
  if (!t.local) {
    auto a = after.find(doc.client_id);
    auto b = t.before_state.find(doc.client_id);
    Clock av = a == after.end() ? 0 : a->second;
    Clock bv = b == t.before_state.end() ? 0 : b->second;
    if (av != bv) {
      // Another peer uses our client id: take a new one, as Yjs does.
      doc.client_id = random_client_id();
    }
  }
  bool changed = !t.ds.empty();
  if (!changed)
    for (const auto& [c, clock] : after) {
      auto bi = t.before_state.find(c);
      if (bi == t.before_state.end() || bi->second != clock) changed = true;
    }
  res.changed = changed;
  if (changed && encode) {
    Encoder e;
    // Most transactions are a keystroke or two: one buffer of this size holds
    // their update without growing through 1, 2, 4, ... bytes.
    e.buf.reserve(128);
    write_state_as_update(doc, e, t.before_state);
    t.ds.write(e);
    res.update = std::move(e.buf);
  }
  if (follow) {
    TxnResult f = commit_txn(doc, *follow, encode);
    if (f.changed && encode) res.cleanup_updates.push_back(std::move(f.update));
    for (auto& u : f.cleanup_updates) res.cleanup_updates.push_back(std::move(u));
  }
  return res;
}

}  // namespace ycrdt::internal
