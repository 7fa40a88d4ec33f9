// A write transaction's state: the document's state vector before and
// after, what it deleted, the structs to try merging at its end and the
// texts whose formatting may need a cleanup; and beginning and committing
// one (merging and collecting, the formatting cleanup transaction that
// follows a remote change, the update it produced).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "ycrdt/delete_set.hpp"
#include "ycrdt/doc.hpp"
#include "ycrdt/id.hpp"

namespace ycrdt::internal {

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

// A transaction knows its starting state vector only for the clients whose
// structs it adds: each struct list remembers the transaction that last
// grew it and its state before (StructList::grown_in, state_before), and
// the transaction lists those clients. Its cost thus follows what it
// changes, not how many clients the document has ever seen. The state of a
// client the transaction did not grow is the same before and after.
struct TxnState {
  std::uint64_t serial = 0;  // this transaction's number in its document
  // The clients it grew with their states at its start: appended while it
  // runs, sorted by client at commit.
  ClockMap before_state;
  ClockMap after_state;  // the same clients' states, filled at commit
  DeleteSet ds;
  // What the transaction deleted goes into `ds` through here: the entry of
  // the client that deleted in the transaction before is reused, with its
  // room (most transactions delete for one client, and a fresh entry is a
  // tree node and an array each time).
  void add_deleted(ClientId client, Clock clock, Clock len) {
    if (ds.clients.empty() && !spare_ds_entry.empty()) {
      spare_ds_entry.key() = client;
      ds.clients.insert(std::move(spare_ds_entry));
      ds.order.push_back(client);
    }
    ds.add(client, clock, len);
  }
  std::vector<ID> merge_structs;
  // For the formatting cleanup: a text or two per transaction, so an array
  // (a set would allocate a node for every transaction that edits a text).
  std::vector<Branch*> changed_texts;
  void text_changed(Branch* b) {
    if (std::find(changed_texts.begin(), changed_texts.end(), b) == changed_texts.end()) changed_texts.push_back(b);
  }
  bool local = true;
  std::vector<std::vector<std::uint8_t>> cleanup_updates;
  decltype(DeleteSet::clients)::node_type spare_ds_entry;  // see add_deleted
  static constexpr std::size_t kSpareRanges = 16;
  // Back to a fresh transaction's state, keeping the arrays' room (the
  // document keeps one finished TxnState for its next write transaction).
  void reset() {
    before_state.v.clear();
    after_state.v.clear();
    if (spare_ds_entry.empty() && !ds.clients.empty()) {
      spare_ds_entry = ds.clients.extract(ds.clients.begin());
      // The room of a few ranges only: an applied update can bring
      // thousands, and the document keeps this state for its lifetime.
      auto& ranges = spare_ds_entry.mapped();
      if (ranges.capacity() > kSpareRanges)
        std::vector<std::pair<Clock, Clock>>().swap(ranges);
      else
        ranges.clear();
    }
    ds.clients.clear();
    ds.order.clear();
    merge_structs.clear();
    changed_texts.clear();
    local = true;
    cleanup_updates.clear();
  }
};

void begin_txn(DocImpl& doc, TxnState& t);
// The state of `client` when the running transaction `t` began.
Clock state_before(DocImpl& doc, const TxnState& t, ClientId client);
TxnResult commit_txn(DocImpl& doc, TxnState& t, bool encode);
// Records that `type` changed in the running transaction (the texts whose
// formatting a remote change may have left untidy).
void add_changed_type(DocImpl& doc, Branch* type, const std::string* parent_sub);
// The formatting cleanup after remote changes to formatted text (with the
// text operations).
void cleanup_ytext_after_transaction(DocImpl& doc, TxnState& txn);

}  // namespace ycrdt::internal
