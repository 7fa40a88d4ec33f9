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
// miss the cache and the batch is applied twice. The runs of one key
// therefore take turns (`take_turn`): the first request gets the turn at
// once, a later one waits for it without holding a thread (its task awaits
// `Turn::wait`), in the order they asked; unrelated keys never wait on each
// other, and batches without a key take no turn at all. A run of a long
// batch on the offload pool holds its key's turn for seconds; nothing but
// the requests with that very key notice.
//
// Thread safety: every member may be called from any thread. The cache's
// state is reachable only under its own lock (runtime::Guarded), held for a
// few lines of plain code and never with a document or session lock; the
// turn of a key is not a lock and may be held across waits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/runtime/duration.hpp"
#include "qm/runtime/guarded.hpp"
#include "qm/runtime/sync.hpp"
#include "qm/runtime/wait.hpp"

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
  struct Waiting;

 public:
  // One request's place among the runs of a key: its turn once `ready()`,
  // given to the next request in line when it is dropped (or left unused
  // when nobody waits). A turn given up before it came is skipped.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    // Gives up this turn (or place in line) first.
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    bool ready() const;
    // Waits until the turn has come (at once when it has).
    runtime::Awaitable<void> wait();

   private:
    friend class IdemCache;
    Turn(IdemCache& cache, IdemKey key, std::shared_ptr<Waiting> place);
    IdemCache* cache_;
    IdemKey key_;
    std::shared_ptr<Waiting> place_;
  };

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

  // A place in line for a run of `key` (see above); it never waits. The
  // cache must outlive its turns.
  [[nodiscard]] Turn take_turn(const IdemKey& key);
  // Runs of `key` that hold or wait for their turn (for tests).
  std::size_t turns_taken(const IdemKey& key) const;

 private:
  // A request waiting for its turn; `ready` (under the state's lock) once
  // it has the turn, and `woken` then notified.
  struct Waiting {
    bool ready = false;
    runtime::Notify woken;
  };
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
  struct State {
    Entries entries;
    // Every entry by its stamp, oldest first. The map's nodes are stable, so
    // the key pointers stay valid until their entry is erased.
    std::map<Stamp, const IdemKey*> by_age;
    std::uint64_t stores = 0;
    std::uint64_t lookup_work = 0;
    // The keys whose turn is held, each with the requests waiting for it,
    // first come first.
    std::unordered_map<IdemKey, std::deque<std::shared_ptr<Waiting>>, IdemKeyHash> turns;
  };
  // Hands the turn of `key` on from `place` (which held it) or takes
  // `place` out of line (it was still waiting).
  void give_up(const IdemKey& key, const std::shared_ptr<Waiting>& place);

  mutable runtime::Guarded<State> state_;
};

}  // namespace qm::ipc
