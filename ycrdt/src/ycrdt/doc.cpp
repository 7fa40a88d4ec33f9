// Doc and transactions: applying updates (integration order, pending
// structs and pending deletions as Yjs keeps them), encoding state and
// state vectors, roots by name.
#include "ycrdt/doc.hpp"

#include <random>

#include "ycrdt/decode.hpp"
#include "ycrdt/store.hpp"
#include "ycrdt/update.hpp"

namespace ycrdt {
namespace internal {

ClientId random_client_id() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<ClientId>(rng());
}

namespace {

std::string random_guid() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  for (char& c : s) {
    if (c == 'x') c = hex[rng() & 15];
    if (c == 'y') c = hex[8 + (rng() & 3)];
  }
  return s;
}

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
      std::erase(ids, client);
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
  ps.update = std::move(e.buf);
  ps.missing = std::move(missing_sv);
  return ps;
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


}  // namespace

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
      std::vector<std::span<const std::uint8_t>> parts{doc.pending->update, rest->update};
      auto merged = merge_updates(parts);
      if (merged) doc.pending->update = std::move(merged.value());
    }
  } else if (rest) {
    doc.pending = std::move(rest);
  }
  DeleteSet ds_rest = apply_delete_set(doc, upd.ds);
  if (doc.pending_ds) {
    DeleteSet pending_ds;
    {
      DecodedUpdate pd;
      Decoder d(*doc.pending_ds);
      d.var_uint();
      decode_delete_set(d, pd);
      pending_ds = apply_delete_set(doc, pd.ds);
    }
    for (auto& [c, v] : pending_ds.clients)
      for (auto r : v) ds_rest.add(c, r.first, r.second);
  }
  if (!ds_rest.empty()) {
    ds_rest.sort_and_merge();
    Encoder e;
    e.var_uint(0);
    ds_rest.write(e);
    doc.pending_ds = std::move(e.buf);
  } else {
    doc.pending_ds.reset();
  }
  if (retry && doc.pending) {
    std::vector<std::uint8_t> u = std::move(doc.pending->update);
    doc.pending.reset();
    (void)apply_update_in_txn(doc, u);
  }
  doc.local_op = was_local;
  return {};
}

}  // namespace internal

using namespace internal;

// ---------------------------------------------------------------- StateVector

Clock StateVector::get(ClientId client) const {
  auto it = m_.find(client);
  return it == m_.end() ? 0 : it->second;
}
void StateVector::set(ClientId client, Clock clock) { m_[client] = clock; }
bool StateVector::covers(const StateVector& other) const {
  for (auto [c, clock] : other.m_)
    if (get(c) < clock) return false;
  return true;
}
std::vector<std::uint8_t> StateVector::encode() const {
  Encoder e;
  e.var_uint(m_.size());
  for (auto it = m_.rbegin(); it != m_.rend(); ++it) {
    e.var_uint(it->first);
    e.var_uint(it->second);
  }
  return std::move(e.buf);
}
Result<StateVector> StateVector::decode(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  std::uint64_t n = d.var_uint();
  StateVector sv;
  for (std::uint64_t i = 0; i < n && !d.failed; i++) {
    ClientId c = d.var_uint();
    Clock clock = d.var_uint();
    if (!d.failed) sv.m_[c] = clock;
  }
  if (d.failed) return make_error(ErrorCode::MalformedStateVector, "the state vector could not be decoded");
  return sv;
}

// ---------------------------------------------------------------- Txn

StateVector Txn::state_vector() const { return doc_->state_vector(); }

WriteTxn::WriteTxn(Doc& d) : Txn(&d) {
  DocImpl& di = d.impl();
  TxnState* t = di.spare_txn ? di.spare_txn.release() : new TxnState();
  begin_txn(di, *t);
}

WriteTxn::WriteTxn(WriteTxn&& o) noexcept : Txn(o.doc_), done_(o.done_) { o.done_ = true; }

WriteTxn::~WriteTxn() {
  if (!done_) (void)commit(false);
}

Result<void> WriteTxn::apply_update(std::span<const std::uint8_t> update) {
  return apply_update_in_txn(doc().impl(), update);
}

TxnResult WriteTxn::commit(bool encode_update) {
  if (done_) return {};
  done_ = true;
  DocImpl& d = doc().impl();
  std::unique_ptr<TxnState> t(d.txn);
  TxnResult res = commit_txn(d, *t, encode_update);
  if (!d.spare_txn) {
    t->reset();
    d.spare_txn = std::move(t);
  }
  return res;
}

// ---------------------------------------------------------------- Doc

Doc::Doc() : Doc(DocOptions{}) {}

Doc::Doc(DocOptions opts) : impl_(std::make_unique<DocImpl>()) {
  impl_->client_id = opts.client_id ? *opts.client_id : random_client_id();
  impl_->gc = opts.gc;
  impl_->guid = opts.guid.empty() ? random_guid() : opts.guid;
}

Doc::~Doc() = default;

ClientId Doc::client_id() const { return impl_->client_id; }
void Doc::set_client_id(ClientId id) { impl_->client_id = id; }
bool Doc::gc() const { return impl_->gc; }
void Doc::set_gc(bool on) { impl_->gc = on; }
const std::string& Doc::guid() const { return impl_->guid; }

std::optional<TypeRef> Doc::root(std::string_view name) const {
  auto it = impl_->share.find(std::string(name));
  if (it == impl_->share.end()) return std::nullopt;
  return TypeRef(it->second.get());
}

std::vector<std::string> Doc::root_names() const {
  std::vector<std::string> out;
  for (const auto& n : impl_->root_names) out.push_back(*n);
  return out;
}

namespace {
Result<Branch*> typed_root(DocImpl& d, std::string_view name, TypeKind k) {
  Branch* b = d.get_or_create_root(std::string(name));
  if (b->kind == TypeKind::Undefined) {
    // Typed from now on, as a new type over the existing items: search
    // markers start empty and the formatting flag starts unset even when
    // format items arrived while the root was untyped (Yjs does the same).
    b->set_kind(k);
    b->has_formatting = false;
    internal::clear_markers(b);
  } else if (b->kind != k) {
    return make_error(ErrorCode::TypeMismatch, "root \"" + std::string(name) + "\" has another type");
  }
  return b;
}
}  // namespace

Result<TextRef> Doc::get_text(std::string_view name) {
  auto r = typed_root(*impl_, name, TypeKind::Text);
  if (!r) return r.error();
  return TextRef(*r);
}
Result<MapRef> Doc::get_map(std::string_view name) {
  auto r = typed_root(*impl_, name, TypeKind::Map);
  if (!r) return r.error();
  return MapRef(*r);
}
Result<ArrayRef> Doc::get_array(std::string_view name) {
  auto r = typed_root(*impl_, name, TypeKind::Array);
  if (!r) return r.error();
  return ArrayRef(*r);
}
Result<XmlFragmentRef> Doc::get_xml_fragment(std::string_view name) {
  auto r = typed_root(*impl_, name, TypeKind::XmlFragment);
  if (!r) return r.error();
  return XmlFragmentRef(*r);
}
Result<XmlTextRef> Doc::get_xml_text(std::string_view name) {
  auto r = typed_root(*impl_, name, TypeKind::XmlText);
  if (!r) return r.error();
  return XmlTextRef(*r);
}
Result<XmlElementRef> Doc::get_xml_element(std::string_view name) {
  auto r = typed_root(*impl_, name, TypeKind::XmlElement);
  if (!r) return r.error();
  return XmlElementRef(*r);
}

StateVector Doc::state_vector() const { return StateVector(impl_->state_map()); }
std::vector<std::uint8_t> Doc::encode_state_vector() const { return state_vector().encode(); }

std::vector<std::uint8_t> Doc::encode_state_as_update(const StateVector& remote) const {
  Encoder e;
  write_state_as_update(*impl_, e, remote.entries());
  delete_set_from_store(*impl_).write(e);
  if (!impl_->pending && !impl_->pending_ds) return std::move(e.buf);
  std::vector<std::vector<std::uint8_t>> parts;
  parts.push_back(std::move(e.buf));
  if (impl_->pending_ds) parts.push_back(*impl_->pending_ds);
  if (impl_->pending) {
    auto diff = diff_update(impl_->pending->update, remote);
    if (diff) parts.push_back(std::move(diff.value()));
  }
  if (parts.size() == 1) return std::move(parts[0]);
  std::vector<std::span<const std::uint8_t>> spans(parts.begin(), parts.end());
  auto merged = merge_updates(spans);
  if (!merged) return std::move(parts[0]);
  return std::move(merged.value());
}

Result<std::vector<std::uint8_t>> Doc::encode_state_as_update(std::span<const std::uint8_t> remote_sv) const {
  auto sv = StateVector::decode(remote_sv);
  if (!sv) return sv.error();
  return encode_state_as_update(*sv);
}

Result<TxnResult> Doc::apply_update(std::span<const std::uint8_t> update, bool encode_update) {
  WriteTxn txn(*this);
  auto a = txn.apply_update(update);
  TxnResult res = txn.commit(encode_update);
  if (!a) return a.error();
  return res;
}

bool Doc::has_pending() const { return impl_->pending.has_value() || impl_->pending_ds.has_value(); }

StateVector Doc::pending_missing() const {
  if (!impl_->pending) return {};
  return StateVector(impl_->pending->missing);
}

Any Doc::to_json() const {
  ReadTxn txn(*this);
  AnyObject obj;
  for (const auto& n : impl_->root_names) {
    Branch* b = impl_->share.at(*n).get();
    obj.emplace_back(*n, TypeRef(b).to_json(txn));
  }
  return Any(std::move(obj));
}

}  // namespace ycrdt
