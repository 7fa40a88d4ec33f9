// Beginning and committing write transactions (see transaction.hpp).
#include "ycrdt/transaction.hpp"

#include <algorithm>
#include <memory>

#include "ycrdt/gc_merge.hpp"
#include "ycrdt/store.hpp"

namespace ycrdt::internal {

void add_changed_type(DocImpl& doc, Branch* type, const std::string*) {
  TxnState* t = doc.txn;
  if (!t) return;
  if (type->kind != TypeKind::Text && type->kind != TypeKind::XmlText) return;
  Item* item = type->item;
  if (!item) {
    t->text_changed(type);
    return;
  }
  if (item->id.clock < state_before(doc, *t, item->id.client) && !item->deleted()) t->text_changed(type);
}

void begin_txn(DocImpl& doc, TxnState& t) {
  t.serial = ++doc.txn_serial;
  doc.txn = &t;
}

Clock state_before(DocImpl& doc, const TxnState& t, ClientId client) {
  const StructList* l = doc.writer_list(client);
  if (!l) return 0;
  return l->grown_in == t.serial ? l->state_before : l->state();
}

TxnResult commit_txn(DocImpl& doc, TxnState& t, bool encode) {
  TxnResult res;
  t.ds.sort_and_merge();
  std::sort(t.before_state.v.begin(), t.before_state.v.end());
  for (const auto& [client, before] : t.before_state) t.after_state.v.emplace_back(client, doc.writer_state(client));
  doc.note_states(t.after_state);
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
  gc_and_merge_after_txn(doc, t, after);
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
    write_structs_since(doc, e, t.before_state);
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
