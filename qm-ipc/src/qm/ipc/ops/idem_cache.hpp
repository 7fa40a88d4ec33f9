// The idempotency cache of edit replies: a client that retries an edit
// batch with the same "idem" text gets the reply of the first run instead of
// applying the batch twice.
//
// One cache serves the whole daemon. Entries are keyed by the warm surface's
// room and kind and the client's text, so two connections (or two handles)
// on the same surface share them. An entry lives `ttl` from the moment it was
// stored; expired entries are purged at the next lookup. Besides the hash
// map, an index ordered by store instant lets that purge stop at the first
// entry still alive, so a lookup costs the entries it removes plus one hash
// probe, not a visit of the whole cache. There is no cap on the number of
// entries.
//
// Two requests with one key may arrive at once (a client that gave up
// waiting sends the batch again on a second connection): the lookup, the
// run and the store of one key must not interleave with another's, or both
// miss the cache and the batch is applied twice. `lock_key` gives the lock
// that the caller holds from its lookup to its store; keys share a fixed
// set of locks by their hash, so unrelated keys seldom wait on each other
// and batches without a key never do.
//
// Thread safety: lookup, store and size take the cache's own mutex for
// their whole run and nothing else; callers never hold a document or
// session lock while calling in. A key lock is the first lock its holder
// takes (nothing else is held when it is taken), and it is held across the
// batch's document and session locks but never across a wait.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/runtime/duration.hpp"

namespace qm::ipc {

struct IdemKey {
  std::string room;
  std::string kind;
  std::string idem;
  friend bool operator==(const IdemKey&, const IdemKey&) = default;
};

struct IdemKeyHash {
  std::size_t operator()(const IdemKey& key) const noexcept;
};

// A stored reply: the success result, or the error body of a batch that
// failed after it had started writing.
using IdemReply = protocol::Result<json::Value>;

class IdemCache {
 public:
  // Purges every entry whose age (now minus its stored instant, 0 when
  // negative) is at least `ttl`, then answers a copy of the key's reply.
  std::optional<IdemReply> lookup(const IdemKey& key, runtime::TimePoint now, runtime::Nanos ttl);
  // Stores (or replaces, instant included) the key's reply.
  void store(IdemKey key, IdemReply reply, runtime::TimePoint now);
  std::size_t size() const;
  // The entries the lookups so far have looked at: the ones they purged,
  // the one that stopped each purge, and one per probe. It grows with what
  // lookups remove, never with the entries that stay.
  std::uint64_t lookup_work() const;

  // The lock of `key`'s runs (see above).
  [[nodiscard]] std::unique_lock<std::mutex> lock_key(const IdemKey& key);

 private:
  static constexpr std::size_t KEY_LOCKS = 64;
  std::array<std::mutex, KEY_LOCKS> key_locks_;
  // Store instant, then a store counter: entries stored at one instant stay
  // apart and in store order.
  using Stamp = std::pair<runtime::TimePoint, std::uint64_t>;
  // A success is kept as its compact JSON text and read back on a replay:
  // the cache holds one reply per keyed batch for the whole ttl, and the
  // text takes a fraction of the memory of the value's tree (about 1 KB an
  // entry with the tree, times a busy writer's ten minutes of batches). A
  // value whose text would not read back (never seen; kept for safety) stays
  // a tree. A failure is kept as its error body. The rare kinds sit behind a
  // pointer, so that every entry does not carry the size of an error body.
  using Stored = std::variant<std::string, std::shared_ptr<const json::Value>,
                              std::shared_ptr<const protocol::ErrorBody>>;
  struct Entry {
    Stamp stored;
    Stored reply;
  };
  using Entries = std::unordered_map<IdemKey, Entry, IdemKeyHash>;
  mutable std::mutex mu_;
  Entries entries_;
  // Every entry by its stamp, oldest first. The map's nodes are stable, so
  // the key pointers stay valid until their entry is erased.
  std::map<Stamp, const IdemKey*> by_age_;
  std::uint64_t stores_ = 0;
  std::uint64_t lookup_work_ = 0;
};

}  // namespace qm::ipc
