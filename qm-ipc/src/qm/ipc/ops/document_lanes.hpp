// A connection's document lanes: the requests on one document that are not
// answered at once run one after another, in the order they came, in a lane
// of that document, so that a client's requests on a document keep their
// order whatever its size, while its requests on other documents go on.
//
// A request whose work is long opens its document's lane: a task beside
// the connection that takes the lane's requests in turn, running the long
// ones on the offload pool. Long is a request on a large document
// (WarmSession::is_large) unless its op stays short there for this request
// (OpEntry::stays_short: in a small frame, an edit that appends or inserts
// in short pieces of the text, a view that reads nothing of the document),
// a large request (a 16 MiB append to a small document), or one on a
// document with long work under way elsewhere (WarmSession::has_long_work:
// it would wait for that work on the worker).
// Long work on the pool counts as such on its document while it runs.
// So does a request whose idempotency key's turn has not come: it waits
// for its turn in the lane, not on the worker. Until the
// lane has run dry, every later request on that document joins it: the
// document's reads and edits, however cheap, and the ops that end a handle
// or a subscription on it ("close"), which thus take effect after the
// requests sent before them. Requests on documents without a lane are
// answered at once as before.
//
// A lane builds a reply only while the connection's outbound queue has
// room, and queues it before it builds the next: a client that stops
// reading holds, besides its queue, at most one reply per document with
// long work under way, however many requests it has in flight.
//
// Thread safety: `DocumentLanes` lives in the connection's state behind a
// runtime::Guarded; the lane tasks run on the connection's worker.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/conn/request.hpp"
#include "qm/ipc/ops/idem_cache.hpp"
#include "qm/runtime/wait.hpp"
#include "qm/session/warm.hpp"

namespace qm::ipc {

struct OpEntry;

// Gives a request's in-flight slot back when it is dropped, however its
// request ends (after its reply was queued on the normal path).
class InflightSlot {
 public:
  explicit InflightSlot(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  // (A moved-from slot gives nothing back.)
  InflightSlot(InflightSlot&&) noexcept = default;
  InflightSlot& operator=(InflightSlot&&) = delete;
  InflightSlot(const InflightSlot&) = delete;
  InflightSlot& operator=(const InflightSlot&) = delete;
  ~InflightSlot();

  const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  std::shared_ptr<Connection> connection_;
};

// One request waiting in a lane, with its slot, the turn of its
// idempotency key when it has one (held until its reply is built), and for
// a large request, its count as long work on its document (which holds the
// document in use, and alive, until the request ends).
struct LaneRequest {
  Request request;
  const OpEntry* entry = nullptr;
  InflightSlot slot;
  std::optional<IdemCache::Turn> turn;
  std::optional<session::WarmSession::LongWork> long_work;
};

// The lanes of one connection: per document with requests in one, those
// not yet taken by its task (which owns a share of the document, so that
// no other session takes its address while the lane is open).
struct DocumentLanes {
  std::unordered_map<const session::WarmSession*, std::deque<LaneRequest>> lanes;
};

// Puts the request in its document's lane when it belongs there: the lane
// is open, or its work is long, or `turn` has not come (then the lane
// opens, with its task on `here`). False when it is answered at once
// instead (no lane and short work with its turn at hand, no such handle or
// subscription, or an op of neither kind); `request` and `turn` are then
// left as they were, and for an op on a document, `claim` holds the
// document's claim for short work (WarmSession::claim_short), to be kept
// until the request is answered. Short work whose claim is refused (long
// work has just started there) is long.
bool join_document_lane(const std::shared_ptr<Connection>& connection, const runtime::Executor& here,
                        Request& request, const OpEntry* entry, std::optional<IdemCache::Turn>& turn,
                        std::optional<session::WarmSession::ShortClaim>& claim);

// Whether a request's work on `document` may hold a thread for long: the
// request is large, long work on the document goes on (the request would
// wait for it), or the document is large and the op does not stay short
// there for this request (a whole-text read, an insert that cuts a long
// piece of the text or lies far from every search marker, a replace that
// searches the text), or the write would measure the whole document near
// its size limit.
bool work_is_long(const session::WarmSession& document, const Request& request, const OpEntry& entry);

// The teardown's: drops the requests still waiting in lanes (their slots
// are given back); the lane tasks end after the request they are running.
void drop_document_lanes(Connection& connection);

}  // namespace qm::ipc
