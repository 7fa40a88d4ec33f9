// The document and its transactions as the API sees them: creating one,
// roots by name and type, state vectors, encoding the state, applying an
// update (see apply_update.cpp for how) and committing.
#include "ycrdt/doc.hpp"

#include <bit>
#include <random>

#include "ycrdt/apply_update.hpp"
#include "ycrdt/store.hpp"
#include "ycrdt/update.hpp"

namespace ycrdt {
namespace internal {

// Documents are reached through transactions: a WriteTxn takes a TxnState from the document,
// updates are applied inside it, and commit finishes it and returns the state for reuse. Roots are
// created untyped or typed by name, and typed_root guards that a type once set does not change.
// State goes out as state vectors, written highest client first, or as updates that combine the
// integrated structs and deletions with whatever is still pending. The random generators are one
// per thread, so creating documents on several threads needs no lock.
ClientId random_client_id() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<ClientId>(rng());
}

namespace {

std::string random_guid() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  // The fixed 4 and the y, which becomes 8, 9, a or b, give the version and variant digits of a
  // random UUID. A replaced x is a hex digit, so it cannot match the test for y that follows.
  std::string s = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  for (char& c : s) {
    if (c == 'x') c = hex[rng() & 15];
    if (c == 'y') c = hex[8 + (rng() & 3)];
  }
  return s;
}

}  // namespace
}  // namespace internal

using namespace internal;

// ---------------------------------------------------------------- StateVector

Clock StateVector::get(ClientId client) const {
  auto it = m_.find(client);
  return it == m_.end() ? 0 : it->second;
}
void StateVector::set(ClientId client, Clock clock) { m_[client] = clock; }
// A client missing here counts as clock 0, so an entry of 0 in `other` is covered without being
// present.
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
// A client named twice keeps its later clock. Bytes after the last entry are ignored, and no
// memory is set aside from the count, so a false one fails at the end of the input.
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
  // The spare state gives up its ownership here; commit takes it back from the document's `txn`
  // pointer.
  TxnState* t = di.spare_txn ? di.spare_txn.release() : new TxnState();
  begin_txn(di, *t);
}

// The source is marked done so that its destructor does not commit the transaction that now
// belongs to the new object.
WriteTxn::WriteTxn(WriteTxn&& o) noexcept : Txn(o.doc_), done_(o.done_) { o.done_ = true; }

// Leaving scope commits the changes rather than undoing them; there is no rollback.
WriteTxn::~WriteTxn() {
  if (!done_) (void)commit(false);
}

Result<void> WriteTxn::apply_update(std::span<const std::uint8_t> update) {
  return apply_update_in_txn(doc().impl(), update);
}

TxnResult WriteTxn::commit(bool encode_update) {
  // A second commit, or one on a moved-from transaction, returns an empty result. The flag is set
  // before the work starts, so the destructor will not commit again.
  if (done_) return {};
  done_ = true;
  DocImpl& d = doc().impl();
  std::unique_ptr<TxnState> t(d.txn);
  TxnResult res = commit_txn(d, *t, encode_update);
  // At most one state is kept. It is reset before being stored because the next WriteTxn takes it
  // as if new; when a spare already exists, this one is freed on return.
  if (!d.spare_txn) {
    t->reset();
    d.spare_txn = std::move(t);
  }
  return res;
}

// ---------------------------------------------------------------- Doc

Doc::Doc() : Doc(DocOptions{}) {}

// A client id that is given is kept even if it is 0, while an empty guid counts as not given.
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

// A pure lookup: unlike the get_ methods it neither creates the root nor gives it a type, so the
// result may still be untyped.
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
// The first typed request settles an untyped root. After get_text("a"), get_map("a") returns
// TypeMismatch and the root stays a text.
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
std::vector<std::uint8_t> Doc::encode_state_vector() const { return encode_state_entries(impl_->states); }

namespace {

// State vectors of many clients are encoded often (a reply's fingerprint
// encodes the parts that changed): the var-uints are written straight into
// memory sized beforehand, not pushed byte by byte.
std::size_t var_uint_size(std::uint64_t v) { return v < 0x80 ? 1 : (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7; }

// Low seven bits go first, with the top bit set on every byte but the last: 300 becomes 0xAC 0x02.
// There is no bounds check, so the caller must have sized the memory with var_uint_size. Returns
// the position after the last byte.
std::uint8_t* put_var_uint(std::uint8_t* p, std::uint64_t v) {
  while (v > 0x7F) {
    *p++ = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

std::size_t state_run_size(std::span<const StateEntry> run) {
  std::size_t n = 0;
  for (const StateEntry& s : run) n += var_uint_size(s.first) + var_uint_size(s.second);
  return n;
}

// Goes backwards, so a run ascending by client is written in the descending order
// StateVector::encode uses. The bytes written must equal state_run_size for the same run, which
// the callers rely on when sizing.
std::uint8_t* write_state_run(std::span<const StateEntry> run, std::uint8_t* p) {
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    p = put_var_uint(p, it->first);
    p = put_var_uint(p, it->second);
  }
  return p;
}

std::size_t state_entries_size(std::span<const StateEntry> states) {
  return var_uint_size(states.size()) + state_run_size(states);
}

void write_state_entries(std::span<const StateEntry> states, std::uint8_t* p) {
  write_state_run(states, put_var_uint(p, states.size()));
}

}  // namespace

std::vector<std::uint8_t> encode_state_entries(std::span<const StateEntry> states) {
  std::vector<std::uint8_t> out(state_entries_size(states));
  write_state_entries(states, out.data());
  return out;
}

// With append_state_run this builds a state vector in parts. The count comes first and must be the
// total of entries in the runs to follow; for the same bytes as encode_state_entries, the runs
// have to be appended from the highest clients down.
void append_state_count(std::size_t count, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + var_uint_size(count));
  put_var_uint(out.data() + at, count);
}

void append_state_run(std::span<const StateEntry> run, std::vector<std::uint8_t>& out) {
  // Taken before the resize and kept as an index, because growing the vector may move its memory.
  const std::size_t at = out.size();
  out.resize(at + state_run_size(run));
  write_state_run(run, out.data() + at);
}

std::span<const StateEntry> Doc::state_entries() const { return impl_->states; }

std::uint64_t Doc::state_clock_sum() const { return impl_->clock_sum; }

std::vector<std::uint8_t> Doc::encode_state_as_update(const StateVector& remote) const {
  Encoder e;
  write_state_as_update(*impl_, e, remote.entries());
  delete_set_from_store(*impl_).write(e);
  // With nothing pending, the integrated state is the whole answer and the merge below is spared.
  if (!impl_->pending && impl_->pending_ds.empty()) return std::move(e.buf);
  std::vector<std::vector<std::uint8_t>> parts;
  parts.push_back(std::move(e.buf));
  if (!impl_->pending_ds.empty()) {
    Encoder ds;
    // Zero struct blocks followed by the waiting deletions make a valid update of its own, so
    // merge_updates can treat it like the others.
    ds.var_uint(0);
    impl_->pending_ds.write(ds);
    parts.push_back(std::move(ds.buf));
  }
  if (impl_->pending) {
    // Only the part of the waiting structs that the remote lacks is added; if the diff fails, they
    // are left out.
    auto diff = diff_update(impl_->pending->update(), remote);
    if (diff) parts.push_back(std::move(diff.value()));
  }
  if (parts.size() == 1) return std::move(parts[0]);
  std::vector<std::span<const std::uint8_t>> spans(parts.begin(), parts.end());
  auto merged = merge_updates(spans);
  // Falls back to the integrated state alone when merging fails, so the caller still gets a usable
  // update. The spans only view the parts, so the first one is intact here.
  if (!merged) return std::move(parts[0]);
  return std::move(merged.value());
}

Result<std::vector<std::uint8_t>> Doc::encode_state_as_update(std::span<const std::uint8_t> remote_sv) const {
  // Read as it goes, keeping only the clients this document knows (those of
  // its waiting structs included): a peer's state vector may name millions
  // of clients that matter nothing here, and would cost a tree node each.
  const std::vector<ClientId> waiting = impl_->pending ? impl_->pending->clients() : std::vector<ClientId>{};
  auto wanted = [&](ClientId c) {
    // The binary search needs the waiting clients in ascending order.
    return impl_->clients.contains(c) || std::binary_search(waiting.begin(), waiting.end(), c);
  };
  ClockMap known;
  Decoder d(remote_sv);
  const std::uint64_t n = d.var_uint();
  for (std::uint64_t i = 0; i < n && !d.failed; i++) {
    const ClientId c = d.var_uint();
    const Clock clock = d.var_uint();
    if (!d.failed && wanted(c)) known.v.emplace_back(c, clock);
  }
  if (d.failed) return make_error(ErrorCode::MalformedStateVector, "the state vector could not be decoded");
  // By client, those named twice in the order they came (the later one wins,
  // as in a decoded map).
  std::vector<std::size_t> order(known.v.size());
  for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
  // Stability keeps entries of one client in arrival order, so the loop below can overwrite with
  // the later clock: (5,2), (3,1), (5,9) end as (3,1), (5,9).
  std::stable_sort(order.begin(), order.end(),
                   [&known](std::size_t a, std::size_t b) { return known.v[a].first < known.v[b].first; });
  ClockMap sorted;
  sorted.v.reserve(order.size());
  for (std::size_t i : order) {
    if (!sorted.v.empty() && sorted.v.back().first == known.v[i].first)
      sorted.v.back().second = known.v[i].second;
    else
      sorted.v.push_back(known.v[i]);
  }
  if (impl_->pending || !impl_->pending_ds.empty()) {
    std::map<ClientId, Clock> m;
    // The entries are ascending and unique by now, so inserting at the end hint avoids a search
    // for each.
    for (const auto& entry : sorted.v) m.emplace_hint(m.end(), entry);
    return encode_state_as_update(StateVector(std::move(m)));
  }
  Encoder e;
  write_state_as_update(*impl_, e, sorted);
  delete_set_from_store(*impl_).write(e);
  return std::move(e.buf);
}

Result<TxnResult> Doc::apply_update(std::span<const std::uint8_t> update, bool encode_update) {
  WriteTxn txn(*this);
  auto a = txn.apply_update(update);
  // The commit runs even when applying failed, so the transaction is closed before the error is
  // returned; the commit's result is then dropped.
  TxnResult res = txn.commit(encode_update);
  if (!a) return a.error();
  return res;
}

bool Doc::has_pending() const { return impl_->pending.has_value() || !impl_->pending_ds.empty(); }

// Empty when only deletions are waiting, so an empty result does not mean that has_pending is
// false.
StateVector Doc::pending_missing() const {
  if (!impl_->pending) return {};
  return StateVector(impl_->pending->missing);
}

Any Doc::to_json() const {
  ReadTxn txn(*this);
  AnyObject obj;
  for (const auto& n : impl_->root_names) {
    // Each name in `root_names` must have its entry in `share`, or `at` throws. Roots come out in
    // the order of `root_names`, untyped ones included.
    Branch* b = impl_->share.at(*n).get();
    obj.emplace_back(*n, TypeRef(b).to_json(txn));
  }
  return Any(std::move(obj));
}

}  // namespace ycrdt
