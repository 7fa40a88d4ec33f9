// The document's store: every client's structs, the shared types by root
// name, the structs and deletions waiting for what they depend on, the
// running transaction, and the item pool, with the lookups the algorithms
// use. The library's translation units include this one header for the
// whole internal model.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ycrdt/any.hpp"
#include "ycrdt/branch.hpp"
#include "ycrdt/content.hpp"
#include "ycrdt/delete_set.hpp"
#include "ycrdt/doc.hpp"
#include "ycrdt/encoding.hpp"
#include "ycrdt/id.hpp"
#include "ycrdt/integrate.hpp"
#include "ycrdt/item.hpp"
#include "ycrdt/search_marker.hpp"
#include "ycrdt/struct_list.hpp"
#include "ycrdt/transaction.hpp"
#include "ycrdt/write_structs.hpp"

namespace ycrdt::internal {

// Structs waiting for their dependencies. Yjs keeps them as one v1 update:
// the first update's rest as written, then its merge with each later
// rest. Merging the whole of it again for every update would cost each
// update what all the waiting ones hold (quadratic in a long wait), so
// from the first merge on they are kept per client, already merged, and a
// later rest is merged into the clients it names alone (see
// apply_update.cpp); the update they form is written when it is asked for.
struct PendingStructs {
  // One client's structs in clock order: their v1 encoding without the
  // block's header, with where the last one begins.
  struct Block {
    std::vector<std::uint8_t> body;
    std::uint64_t count = 0;
    Clock first = 0;
    Clock end = 0;
    std::size_t last_at = 0;
    Clock last_clock = 0;
  };
  std::vector<std::uint8_t> raw;     // the first rest as written, until a merge
  std::map<ClientId, Block> blocks;  // from the first merge on
  std::map<ClientId, Clock> missing;
  // The v1 update of every waiting struct (no deletions).
  std::vector<std::uint8_t> update() const;
  // The clients of the waiting structs, ascending.
  std::vector<ClientId> clients() const;
};

ClientId random_client_id();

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
  // Deletions of structs not seen yet, per client, sorted and joined (their
  // `order` is not kept). A client's are tried again when a transaction
  // grows that client, the only change that can let them apply.
  internal::DeleteSet pending_ds;
  TxnState* txn = nullptr;
  std::unique_ptr<TxnState> spare_txn;  // a finished one, reset, for the next WriteTxn
  std::uint64_t marker_clock = 0;
  std::uint64_t txn_serial = 0;  // write transactions begun (TxnState::serial)
  // The sum of every client's state, kept as structs are added (a client's
  // state grows only then), so that asking whether the state vector moved
  // does not walk every client.
  std::uint64_t clock_sum = 0;
  // Every client's state, sorted by client: the state vector without a walk
  // of the clients (a document may have seen hundreds of thousands of them,
  // each a few cache misses away). Kept up to date by every commit from the
  // clients the transaction grew (see note_states), so that it costs what
  // the transaction changed.
  std::vector<std::pair<ClientId, Clock>> states;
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
  // Brings `states` up to date for the clients in `grown`, which holds
  // their states now (sorted by client).
  void note_states(const internal::ClockMap& grown);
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
