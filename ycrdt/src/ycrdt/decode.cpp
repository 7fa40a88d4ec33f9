// v1 update decoding into refs, and writing refs back (used for pending
// structs and for merging/diffing updates without a document).
#include "ycrdt/decode.hpp"

#include <algorithm>

#include "ycrdt/util.hpp"

namespace ycrdt::internal {

// Bytes go through decode_update to decode_structs, which makes one Ref per struct with clocks
// running on from the block's start, and then to decode_delete_set, which must follow because it
// reads on from where the same Decoder stopped. A false result can leave `out` partly filled; the
// Refs in it still own their items and hand them here when destroyed. write_ref is the reverse
// path for a single struct, and slice_ref builds on clone_ref to cut the head off one. The pool
// passed in must be the one the item was allocated from, or null for an item made with plain new.
void free_ref_item(Item* it, ItemPool* pool) {
  if (!it) return;
  free_payload(it);
  if (pool)
    pool->release(it);
  else
    delete it;
}

namespace {

// Of the blocks of a client that appears more than once, keeps only the last
// one, in its place. Sorted once rather than searched per block: an update
// may name hundreds of thousands of clients.
void drop_earlier_blocks(std::vector<ClientRefs>& clients) {
  // Pairs sort by client and then by position, so the blocks of one client become neighbours with
  // the latest last. Marking each entry whose successor has the same client spares just that last
  // one: for clients 5, 9, 5 the pairs are (5,0), (5,2), (9,1), and position 0 is marked.
  std::vector<std::pair<ClientId, std::size_t>> by_client;
  by_client.reserve(clients.size());
  for (std::size_t i = 0; i < clients.size(); i++) by_client.emplace_back(clients[i].client, i);
  std::sort(by_client.begin(), by_client.end());
  std::vector<bool> dropped(clients.size());
  bool any = false;
  for (std::size_t k = 0; k + 1 < by_client.size(); k++) {
    if (by_client[k].first == by_client[k + 1].first) {
      dropped[by_client[k].second] = true;
      any = true;
    }
  }
  if (!any) return;
  std::size_t out = 0;
  for (std::size_t i = 0; i < clients.size(); i++)
    if (!dropped[i]) clients[out++] = std::move(clients[i]);
  clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(out), clients.end());
}

}  // namespace

bool decode_structs(Decoder& d, DecodedUpdate& out, bool keep_duplicates) {
  std::uint64_t nclients = d.var_uint();
  for (std::uint64_t ci = 0; ci < nclients && !d.failed; ci++) {
    std::uint64_t nstructs = d.var_uint();
    ClientId client = d.var_uint();
    Clock clock = d.var_uint();
    // Checked before the counts are used, since after a failed read they mean nothing.
    if (d.failed) return false;
    ClientRefs cr;
    cr.client = client;
    // Every struct takes at least two bytes; capped besides, so that a
    // hostile count reserves little more than the input could hold.
    cr.refs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({nstructs, (d.data.size() - d.pos) / 2, 1u << 16})));
    if (out.pool) out.pool->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(nstructs, (d.data.size() - d.pos) / 2)));
    for (std::uint64_t si = 0; si < nstructs; si++) {
      if (!d.has_content()) return false;
      std::uint8_t info = d.u8();
      std::uint8_t kind = info & 0x1F;
      Ref r;
      r.pool = out.pool;
      r.item = out.pool ? out.pool->alloc() : new Item();
      Item* it = r.item;
      it->id = ID{client, clock};
      // The Ref is stored before the content is read, so an early return below frees the item with
      // `cr`. `it` stays usable because moving a Ref hands over the pointer, not the item.
      cr.refs.push_back(std::move(r));
      if (kind == kGC || kind == kSkip) {
        it->kind = kind;
        it->length = d.var_uint();
      } else {
        if (info & 0x80) {
          it->origin.client = d.var_uint();
          it->origin.clock = d.var_uint();
          it->flags |= kHasOrigin;
          // An origin in the same client must lie before this struct's own clock. An item at clock
          // 10 may name clock 9 but not 10, which rules out items that depend on themselves or on
          // later ones of their client. The right origin and a parent given by id get the same
          // test.
          if (it->origin.client == client && it->origin.clock >= clock) return false;
        }
        if (info & 0x40) {
          it->right_origin.client = d.var_uint();
          it->right_origin.clock = d.var_uint();
          it->flags |= kHasRightOrigin;
          if (it->right_origin.client == client && it->right_origin.clock >= clock) return false;
        }
        // The parent is in the bytes only when neither origin is; bit 0x20 is likewise looked at
        // only here, so a map key flagged beside an origin is not read.
        if ((info & 0xC0) == 0) {
          auto p = std::make_unique<RefParent>();
          if (d.var_uint() == 1) {
            p->is_name = true;
            p->name = d.var_string();
          } else {
            p->id.client = d.var_uint();
            p->id.clock = d.var_uint();
            if (p->id.client == client && p->id.clock >= clock) return false;
          }
          if (info & 0x20) {
            p->has_sub = true;
            p->sub = d.var_string();
          }
          cr.refs.back().parent = std::move(p);
        }
        if (d.failed || !read_content(d, kind, it)) return false;
      }
      // A zero length would give the next struct the same clock, so it is malformed. Comparing
      // with the room left below kMaxSafe avoids adding first and overflowing the sum.
      if (d.failed || it->length == 0 || it->length > kMaxSafe - clock) return false;
      clock += it->length;
    }
    out.clients.push_back(std::move(cr));
  }
  if (d.failed) return false;
  if (!keep_duplicates) drop_earlier_blocks(out.clients);
  return true;
}

// Ranges are kept as read, neither sorted nor joined, and a client named twice gets two entries in
// `ds`. Nothing is reserved from the counts, so an inflated one simply runs into the end of the
// input.
bool decode_delete_set(Decoder& d, DecodedUpdate& out) {
  std::uint64_t n = d.var_uint();
  for (std::uint64_t i = 0; i < n && !d.failed; i++) {
    ClientId client = d.var_uint();
    std::uint64_t nd = d.var_uint();
    std::vector<std::pair<Clock, Clock>> ranges;
    for (std::uint64_t k = 0; k < nd && !d.failed; k++) {
      Clock c = d.var_uint();
      Clock l = d.var_uint();
      ranges.emplace_back(c, l);
    }
    if (d.failed) return false;
    out.ds.emplace_back(client, std::move(ranges));
  }
  return !d.failed;
}

bool decode_update(std::span<const std::uint8_t> bytes, DecodedUpdate& out, bool keep_duplicates) {
  Decoder d(bytes);
  if (!decode_structs(d, out, keep_duplicates)) return false;
  return decode_delete_set(d, out);
}

// `offset` skips clocks the receiver already has and must be less than the item's length, or the
// subtraction would leave nothing or wrap.
void write_ref(Encoder& e, const Ref& r, std::uint64_t offset) {
  const Item* it = r.item;
  if (it->kind == kGC) {
    e.u8(0);
    e.var_uint(it->length - offset);
    return;
  }
  if (it->kind == kSkip) {
    e.u8(kSkip);
    e.var_uint(it->length - offset);
    return;
  }
  bool has_origin = offset > 0 || it->has_origin();
  // A piece cut at an offset follows the clock just before it. An item with id (7, 10) written
  // from offset 3 starts at clock 13 and so names (7, 12) as its origin, whatever origin the whole
  // item had.
  ID origin = offset > 0 ? ID{it->id.client, it->id.clock + offset - 1} : it->origin;
  bool has_ro = it->has_right_origin();
  const RefParent* p = r.parent.get();
  bool sub = p && p->has_sub;
  std::uint8_t info = static_cast<std::uint8_t>((it->kind & 0x1F) | (has_origin ? 0x80 : 0) | (has_ro ? 0x40 : 0) |
                                                (sub ? 0x20 : 0));
  e.u8(info);
  if (has_origin) {
    e.var_uint(origin.client);
    e.var_uint(origin.clock);
  }
  if (has_ro) {
    e.var_uint(it->right_origin.client);
    e.var_uint(it->right_origin.clock);
  }
  // Mirrors the condition in decode_structs; the two must change together, or the reader would
  // take parent bytes for content.
  if (!has_origin && !has_ro) {
    if (p && p->is_name) {
      e.var_uint(1);
      e.var_string(p->name);
    } else {
      ID pid = p ? p->id : ID{};
      e.var_uint(0);
      e.var_uint(pid.client);
      e.var_uint(pid.clock);
    }
    if (sub) e.var_string(p->sub);
  }
  write_content(e, it, offset);
}

// `pool` stays null in the copy even when `r` came from a pool, matching the plain new here, so
// the copy can outlive the document's pool.
Ref clone_ref(const Ref& r) {
  Ref out;
  out.item = new Item();
  out.item->id = r.item->id;
  out.item->origin = r.item->origin;
  out.item->right_origin = r.item->right_origin;
  copy_content(r.item, out.item);
  if (r.parent) out.parent = std::make_unique<RefParent>(*r.parent);
  return out;
}

// `diff` must be above 0 and below the length: the new origin is the clock before the cut, and the
// tail has to keep at least one clock.
Ref slice_ref(const Ref& r, std::uint64_t diff) {
  Ref out = clone_ref(r);
  Item* it = out.item;
  if (it->kind == kGC || it->kind == kSkip) {
    it->id.clock += diff;
    it->length -= diff;
    return out;
  }
  // `head` is a plain copy that shares its payload with `it`. After the split the head's part is
  // freed, which leaves the pointer in `it` stale until take_payload replaces it, so these steps
  // must stay in this order.
  Item head = *it;
  Item tail;
  split_content(&head, &tail, diff);
  free_payload(&head);
  take_payload(it, tail);
  it->length = tail.length;
  it->flags |= kHasOrigin;
  it->id.clock += diff;
  // Uses the id already moved forward: (7, 10) cut at 3 becomes (7, 13) with origin (7, 12).
  it->origin = ID{it->id.client, it->id.clock - 1};
  // A sliced item gets its origin, so parent info is not written (and
  // Yjs's slice keeps parent/parentSub, which are then not encoded).
  return out;
}

}  // namespace ycrdt::internal
