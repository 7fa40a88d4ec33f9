// Applying a remote update to the store, as Yjs does: the decoded structs
// integrated client by client in Yjs's order, each after what it depends
// on (its origins, its parent); structs whose dependencies are missing kept
// as a pending update, and deletions of structs not seen yet kept as a
// pending delete set, both retried when a later update fills the gap.
#include "ycrdt/apply_update.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "ycrdt/decode.hpp"
#include "ycrdt/store.hpp"
#include "ycrdt/update.hpp"

namespace ycrdt::internal {
namespace {

// Resolves the dependencies of a decoded item (Yjs's getMissing). Returns
// the client whose structs are missing, or nullopt when resolved.
std::optional<ClientId> get_missing(DocImpl& doc, Ref& r) {
  Item* it = r.item;
  if (it->kind == kGC || it->kind == kSkip) return std::nullopt;
  if (it->has_origin() && it->origin.client != it->id.client && it->origin.clock >= doc.writer_state(it->origin.client))
    return it->origin.client;
  if (it->has_right_origin() && it->right_origin.client != it->id.client &&
      it->right_origin.clock >= doc.writer_state(it->right_origin.client))
    return it->right_origin.client;
  RefParent* p = r.parent.get();
  if (p && !p->is_name && it->id.client != p->id.client && p->id.clock >= doc.writer_state(p->id.client))
    return p->id.client;
  if (it->has_origin()) {
    it->left = get_item_clean_end(doc, it->origin);
    it->origin = it->left->last_id();
  }
  if (it->has_right_origin()) {
    it->right = get_item_clean_start(doc, it->right_origin);
    it->right_origin = it->right->id;
  }
  if ((it->left && it->left->is_gc()) || (it->right && it->right->is_gc())) {
    it->parent = nullptr;
  } else if (!p) {
    if (it->left) {
      it->parent = it->left->parent;
      it->parent_sub = it->left->parent_sub;
    } else if (it->right) {
      it->parent = it->right->parent;
      it->parent_sub = it->right->parent_sub;
    }
  } else {
    Branch* parent = nullptr;
    if (p->is_name) {
      parent = doc.get_or_create_root(p->name);
    } else {
      Item* pi = doc.writer_find(p->id);
      if (!pi->is_gc() && pi->kind == kType) parent = pi->type();
    }
    it->parent = parent;
    if (parent && p->has_sub) it->parent_sub = parent->map_key(p->sub);
  }
  return std::nullopt;
}

struct Target {
  std::size_t i = 0;
  std::vector<Ref> refs;
};

// Integrates decoded structs in Yjs's order; returns the structs that could
// not be integrated (with the lowest missing clock per client).
std::optional<PendingStructs> integrate_structs(DocImpl& doc, DecodedUpdate& upd) {
  std::map<ClientId, Target> targets;
  for (auto& c : upd.clients) targets[c.client].refs = std::move(c.refs);
  upd.clients.clear();
  std::vector<ClientId> ids;
  for (auto& [c, t] : targets) ids.push_back(c);  // ascending
  if (ids.empty()) return std::nullopt;

  auto next_target = [&]() -> Target* {
    while (!ids.empty()) {
      Target& t = targets[ids.back()];
      if (t.i < t.refs.size()) return &t;
      ids.pop_back();
    }
    return nullptr;
  };
  Target* cur = next_target();
  if (!cur) return std::nullopt;

  std::map<ClientId, std::vector<Ref>> rest;
  std::map<ClientId, Clock> missing_sv;
  auto update_missing = [&](ClientId c, Clock clock) {
    auto it = missing_sv.find(c);
    if (it == missing_sv.end() || it->second > clock) missing_sv[c] = clock;
  };
  std::vector<Ref*> stack;
  // Refs are taken out of their target by pointer; they stay owned there
  // (or in `rest`) until integrated.
  Ref* head = &cur->refs[cur->i++];

  auto add_stack_to_rest = [&]() {
    // Read the clients first: moving a tail invalidates stack pointers.
    std::vector<ClientId> clients;
    for (Ref* r : stack) clients.push_back(r->item->id.client);
    stack.clear();
    for (ClientId client : clients) {
      auto ti = targets.find(client);
      if (ti != targets.end() && !ti->second.refs.empty() && ti->second.i > 0) {
        Target& t = ti->second;
        t.i--;
        std::vector<Ref> tail;
        for (std::size_t k = t.i; k < t.refs.size(); k++) tail.push_back(std::move(t.refs[k]));
        rest[client] = std::move(tail);
        t.refs.clear();
        t.i = 0;
      }
      // The client's target is empty now, so next_target passes over it
      // (no search through `ids`, which names every client of the update).
    }
  };

  while (true) {
    Item* it = head->item;
    if (it && it->kind != kSkip) {
      Clock local = doc.writer_state(it->id.client);
      if (local < it->id.clock) {
        stack.push_back(head);
        update_missing(it->id.client, it->id.clock - 1);
        add_stack_to_rest();
      } else {
        std::uint64_t offset = local - it->id.clock;
        auto miss = get_missing(doc, *head);
        if (miss) {
          stack.push_back(head);
          auto ti = targets.find(*miss);
          if (ti == targets.end() || ti->second.i >= ti->second.refs.size()) {
            update_missing(*miss, doc.writer_state(*miss));
            add_stack_to_rest();
          } else {
            head = &ti->second.refs[ti->second.i++];
            continue;
          }
        } else if (offset == 0 || offset < it->length) {
          integrate_item(doc, it, offset);
          head->item = nullptr;  // now owned by the store
          head->parent.reset();
        }
      }
    }
    if (!stack.empty()) {
      head = stack.back();
      stack.pop_back();
    } else if (cur && cur->i < cur->refs.size()) {
      head = &cur->refs[cur->i++];
    } else {
      cur = next_target();
      if (!cur) break;
      head = &cur->refs[cur->i++];
    }
  }
  if (rest.empty()) return std::nullopt;
  Encoder e;
  e.var_uint(rest.size());
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    auto& refs = it->second;
    e.var_uint(refs.size());
    e.var_uint(it->first);
    e.var_uint(refs.empty() ? 0 : refs[0].item->id.clock);
    for (auto& r : refs) write_ref(e, r, 0);
  }
  e.var_uint(0);
  PendingStructs ps;
  ps.raw = std::move(e.buf);
  ps.missing = std::move(missing_sv);
  return ps;
}

using Block = PendingStructs::Block;

// A v1 update of one client's structs (no deletions).
std::vector<std::uint8_t> block_update(ClientId client, std::uint64_t count, Clock first,
                                       std::span<const std::uint8_t> body) {
  Encoder e;
  e.buf.reserve(body.size() + 24);
  e.var_uint(1);
  e.var_uint(count);
  e.var_uint(client);
  e.var_uint(first);
  e.bytes(body.data(), body.size());
  e.var_uint(0);
  return std::move(e.buf);
}

// The blocks of a merged update, one per client.
std::map<ClientId, Block> blocks_of(std::span<const std::uint8_t> update) {
  std::map<ClientId, Block> out;
  DecodedUpdate u;
  if (!decode_update(update, u, true)) return out;
  for (const ClientRefs& c : u.clients) {
    if (c.refs.empty()) continue;
    Block& b = out[c.client];
    Encoder e;
    for (const Ref& r : c.refs) {
      b.last_at = e.buf.size();
      write_ref(e, r, 0);
    }
    b.body = std::move(e.buf);
    b.count = c.refs.size();
    b.first = c.refs.front().item->id.clock;
    b.last_clock = c.refs.back().item->id.clock;
    b.end = b.last_clock + c.refs.back().item->length;
  }
  return out;
}

// Merges a later rest into the waiting structs, as Yjs's merge of the two
// updates would (its bytes are the same). A merge passes structs of an
// update already merged through unchanged until another update's structs
// reach them, so it can go client by client: a client the rest does not
// name keeps its block, and a rest that begins at or after the end of its
// client's block changes that block from its last struct on (where a run of
// collected structs or the gap may join it). So an update that waits costs
// what it brings, not what waits before it.
//
// Clients are not quite apart: where both updates hold a struct at the same
// clock, the merge keeps the one of the update whose reader is first, and
// that order carries over from the clients above (the readers are sorted
// stably). Each client's merge therefore starts from the order the whole
// merge would have there: going down the clients, the two readers meet on
// a client when the second of them arrives from the client it read before,
// and the later arrival is first; when both arrive from the same client,
// the one that read it to the end last is.
void add_rest(PendingStructs& p, std::span<const std::uint8_t> rest) {
  if (!p.raw.empty()) {
    // The first merge reads the first rest whole (it may hold what a merge
    // writes otherwise: Skip structs at a block's start, runs of them).
    std::vector<std::span<const std::uint8_t>> parts{p.raw, rest};
    auto merged = merge_updates(parts);
    if (!merged) return;
    p.blocks = blocks_of(merged.value());
    p.raw.clear();
    return;
  }
  static constexpr std::uint8_t kEmpty[] = {0, 0};
  std::map<ClientId, Block> rest_blocks = blocks_of(rest);
  // The waiting client next above each of the rest's, taken before the
  // rest's own clients join the waiting ones.
  std::vector<std::optional<ClientId>> waiting_above;
  waiting_above.reserve(rest_blocks.size());
  for (auto r = rest_blocks.rbegin(); r != rest_blocks.rend(); ++r) {
    auto up = p.blocks.upper_bound(r->first);
    waiting_above.push_back(up == p.blocks.end() ? std::nullopt : std::optional<ClientId>(up->first));
  }
  std::optional<ClientId> rest_above;
  bool rest_read_last = false;  // on the client rest_above names
  std::size_t k = 0;
  for (auto r = rest_blocks.rbegin(); r != rest_blocks.rend(); ++r, ++k) {  // clients descending, as merged
    const ClientId client = r->first;
    const Block& added = r->second;
    const std::optional<ClientId> waiting_prev = waiting_above[k];
    const std::optional<ClientId> rest_prev = std::exchange(rest_above, client);
    const std::vector<std::uint8_t> later = block_update(client, added.count, added.first, added.body);
    auto it = p.blocks.find(client);
    if (it == p.blocks.end()) {
      rest_read_last = true;
      std::vector<std::span<const std::uint8_t>> parts{later, kEmpty};
      if (auto merged = merge_updates(parts)) {
        auto blocks = blocks_of(merged.value());
        if (!blocks.empty()) p.blocks[client] = std::move(blocks.begin()->second);
      }
      continue;
    }
    const bool rest_first = waiting_prev && rest_prev
                                ? (*rest_prev == *waiting_prev ? rest_read_last : *rest_prev < *waiting_prev)
                                : rest_prev.has_value();
    Block& b = it->second;
    const bool after = added.first >= b.end;
    const std::vector<std::uint8_t> earlier =
        after ? block_update(client, 1, b.last_clock, std::span(b.body).subspan(b.last_at))
              : block_update(client, b.count, b.first, b.body);
    std::vector<std::span<const std::uint8_t>> parts{earlier, later};
    if (rest_first) std::swap(parts[0], parts[1]);
    std::size_t last = 0;
    auto merged = merge_updates_noting_last(parts, last);
    rest_read_last = (last == 0) == rest_first;
    if (!merged) continue;
    auto blocks = blocks_of(merged.value());
    if (blocks.empty()) continue;
    Block& tail = blocks.begin()->second;
    if (!after) {
      b = std::move(tail);
      continue;
    }
    b.body.resize(b.last_at);
    const std::size_t at = b.body.size();
    b.body.insert(b.body.end(), tail.body.begin(), tail.body.end());
    b.count = b.count - 1 + tail.count;
    b.last_at = at + tail.last_at;
    b.last_clock = tail.last_clock;
    b.end = tail.end;
  }
}

// Applies decoded deletions; returns the ones that target unknown structs.
DeleteSet apply_delete_set(DocImpl& doc,
                           const std::vector<std::pair<ClientId, std::vector<std::pair<Clock, Clock>>>>& ds) {
  DeleteSet unapplied;
  for (const auto& [client, ranges] : ds) {
    Clock state = doc.writer_state(client);
    for (auto [clock, len] : ranges) {
      Clock end = clock + len;
      if (clock < state) {
        if (state < end) unapplied.add(client, state, end - state);
        StructList& structs = doc.writer_list_at(client);
        std::size_t index = structs.find(clock);
        Item* s = structs[index];
        if (!s->deleted() && s->id.clock < clock) {
          structs.insert(index + 1, split_item(doc, s, clock - s->id.clock));
          index++;
        }
        while (index < structs.size()) {
          s = structs[index++];
          if (s->id.clock < end) {
            if (!s->deleted()) {
              if (end < s->id.clock + s->length) structs.insert(index, split_item(doc, s, end - s->id.clock));
              delete_item(doc, s);
            }
          } else {
            break;
          }
        }
      } else {
        unapplied.add(client, clock, len);
      }
    }
  }
  return unapplied;
}


// Joins `more` into the waiting deletions, sorted and joined per client,
// at the cost of the clients it names.
void add_waiting_deletions(DeleteSet& waiting, DeleteSet& more) {
  more.sort_and_merge();
  for (auto& [client, ranges] : more.clients) {
    auto [it, fresh] = waiting.clients.try_emplace(client);
    auto& v = it->second;
    if (fresh) {
      v = std::move(ranges);
      continue;
    }
    const std::size_t had = v.size();
    v.insert(v.end(), ranges.begin(), ranges.end());
    std::inplace_merge(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(had), v.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    DeleteSet::join_sorted(v);
  }
}

}  // namespace

std::vector<std::uint8_t> PendingStructs::update() const {
  if (!raw.empty()) return raw;
  Encoder e;
  std::size_t size = 8;
  for (const auto& [client, b] : blocks) size += b.body.size() + 24;
  e.buf.reserve(size);
  e.var_uint(blocks.size());
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {  // clients in descending order
    e.var_uint(it->second.count);
    e.var_uint(it->first);
    e.var_uint(it->second.first);
    e.bytes(it->second.body.data(), it->second.body.size());
  }
  e.var_uint(0);
  return std::move(e.buf);
}

std::vector<ClientId> PendingStructs::clients() const {
  std::vector<ClientId> out;
  if (raw.empty()) {
    for (const auto& [client, b] : blocks) out.push_back(client);
    return out;
  }
  DecodedUpdate u;
  if (decode_update(raw, u, true))
    for (const ClientRefs& c : u.clients) out.push_back(c.client);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<void> apply_update_in_txn(DocImpl& doc, std::span<const std::uint8_t> update) {
  DecodedUpdate upd;
  upd.pool = &doc.pool;
  if (!decode_update(update, upd))
    return make_error(ErrorCode::MalformedUpdate, "the update could not be decoded");
  TxnState& t = *doc.txn;
  t.local = false;
  // Roots named by the update exist from now on, as in Yjs.
  for (auto& c : upd.clients)
    for (auto& r : c.refs)
      if (r.parent && r.parent->is_name) doc.get_or_create_root(r.parent->name);
  bool was_local = doc.local_op;
  doc.local_op = false;
  auto rest = integrate_structs(doc, upd);
  bool retry = false;
  if (doc.pending) {
    for (auto [client, clock] : doc.pending->missing)
      if (clock < doc.state(client)) {
        retry = true;
        break;
      }
    if (rest) {
      for (auto [client, clock] : rest->missing) {
        auto it = doc.pending->missing.find(client);
        if (it == doc.pending->missing.end() || it->second > clock) doc.pending->missing[client] = clock;
      }
      add_rest(*doc.pending, rest->raw);
    }
  } else if (rest) {
    doc.pending = std::move(rest);
  }
  DeleteSet ds_rest = apply_delete_set(doc, upd.ds);
  // Deletions that waited can apply only where a client grew, and the
  // transaction names the clients it grew.
  if (!doc.pending_ds.empty()) {
    std::vector<std::pair<ClientId, std::vector<std::pair<Clock, Clock>>>> ready;
    for (const auto& [client, before] : t.before_state) {
      auto it = doc.pending_ds.clients.find(client);
      if (it == doc.pending_ds.clients.end() || it->second.front().first >= doc.writer_state(client)) continue;
      ready.emplace_back(client, std::move(it->second));
      doc.pending_ds.clients.erase(it);
    }
    if (!ready.empty()) {
      DeleteSet still = apply_delete_set(doc, ready);
      for (auto& [c, v] : still.clients)
        for (auto r : v) ds_rest.add(c, r.first, r.second);
    }
  }
  add_waiting_deletions(doc.pending_ds, ds_rest);
  if (retry && doc.pending) {
    std::vector<std::uint8_t> u = doc.pending->update();
    doc.pending.reset();
    (void)apply_update_in_txn(doc, u);
  }
  doc.local_op = was_local;
  return {};
}


}  // namespace ycrdt::internal
