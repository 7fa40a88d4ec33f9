// A warm session: the daemon's live replica of one surface (one room and one
// surface kind), kept in sync with the collaboration service by its upstream
// task, plus everything local clients attach to it: holders (open handles),
// subscribers (clients that receive the raw Yjs sync and awareness
// messages), the outage queue of writes waiting for the service, the
// awareness states of the service's peers, and the published status.
//
// Sessions are created by the SessionManager (manager.hpp) and shared by
// reference counting among the registry, holders, subscribers and the
// upstream task; a WarmSession is never copied.
//
// Thread safety: every operation may be called from any thread. Locks, in
// the only order in which they may nest:
//   registry (manager)  ->  document lock  ->  one of state / task / awareness / fingerprint / changes / kept
// `state`, `task`, `awareness`, `fingerprint`, `changes` and `kept` are plain mutexes held for
// short, wait-free steps and never two at once (`fingerprint` for as long
// as the state vector's fingerprint takes to bring up to date: at most its
// encoding and hashing once, see state_fingerprint.hpp; `kept`, KeptWrites's, may
// write to the kept file, and starts it with the document held, but never
// waits for a sync; its sync lock is taken with no other held). The document lock (shared for
// reads, exclusive for writes) is never held across a wait, and is never
// taken while `state` is held (an edit batch may call fan_out and
// queue_upstream while it holds the document; the reverse order is
// forbidden). The lock order is stated here only; the files below follow it.
//
// The class is one; its sections live in files of their own: warm.cpp
// (construction, status and changes, the end, use), warm_document.cpp (the
// document and the views read from it), warm_outbound.cpp (writes to the
// service and the upstream task's side), warm_subscribers.cpp (fan-out and
// subscribers), warm_awareness.cpp (the service peers' awareness) and
// warm_kept.cpp (unsent changes kept on disk, kept_writes.hpp and kept.hpp). Its
// separate types have small headers, all included here: status.hpp,
// outbound.hpp, guards.hpp, doc_lock.hpp and awareness.hpp.
#pragma once

#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/protocol/sync.hpp"
#include "qm/runtime/duration.hpp"
#include "qm/runtime/offload.hpp"
#include "qm/runtime/sync.hpp"
#include "qm/runtime/task.hpp"
#include "qm/session/awareness.hpp"
#include "qm/session/doc_lock.hpp"
#include "qm/runtime/log.hpp"
#include "qm/session/guards.hpp"
#include "qm/session/kept.hpp"
#include "qm/session/kept_writes.hpp"
#include "qm/session/outbound.hpp"
#include "qm/session/state_fingerprint.hpp"
#include "qm/session/status.hpp"
#include "qm/transport/link.hpp"
#include "ycrdt/doc.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm::session {

class SessionManager;
class WarmSession;

using protocol::Bytes;
using protocol::ByteView;
using protocol::ErrorBody;

// What the status operation shows of one session, read under its state lock
// (the status included, read while that lock is held).
struct SessionInfo {
  std::string room;
  std::string kind;
  SessionStatus status;
  std::uint32_t connections = 0;  // successful connects of the upstream task
  std::uint64_t holders = 0;
  std::size_t subscribers = 0;
  std::uint64_t queued = 0;  // counted frames waiting for the service
  bool connected = false;
  bool via_realtime = false;
  bool lost = false;
  bool incomplete = false;  // missed an update from the service (see mark_incomplete)
  std::optional<std::string> last_error;
  runtime::TimePoint last_used;
};

// Settings copied into a session at creation.
struct WarmOptions {
  std::size_t outage_cap = 512;
  std::size_t outage_bytes = OUTAGE_QUEUE_BYTES;
  // The daemon-wide bound on queued bytes, shared with the other sessions
  // (none: only the session's own bounds apply).
  std::shared_ptr<OutageBudget> daemon_outage;
  std::size_t subscriber_queue = SUBSCRIBER_QUEUE;
  std::size_t backlog_frames = UPSTREAM_BACKLOG_FRAMES;
  std::size_t backlog_bytes = UPSTREAM_BACKLOG_BYTES;
  // Largest message the service link takes: the document's whole state,
  // sent as one sync step 2, must stay under it (see `write_refusal`).
  std::size_t max_state_bytes = transport::MAX_MESSAGE_BYTES;
  // Document client id; random (32 bits, as Yjs) when unset. Tests fix it.
  std::optional<std::uint64_t> client_id;
  // Where local writes the service is not known to hold are kept over a stop
  // (none: they are not kept, and the service is never asked to confirm).
  std::shared_ptr<const KeptStore> kept;
  // Receives the session's own log lines (failures to keep changes).
  runtime::LogSink log;
};

// Clients from which working out the fingerprint anew (the state vector
// encoded and hashed, some 6 bytes a client) is long work for a worker:
// about a tenth of a millisecond and more. Also the bound on the entries
// that bringing a kept fingerprint up to date may visit on a worker.
inline constexpr std::size_t LONG_FINGERPRINT_CLIENTS = 16 * 1024;

// A question to the service, sent as a sync step 1 on a link that has
// already caught the service up: its answer (a sync step 2, which the
// service sends only once it has read everything written before) confirms
// that the service holds the first `writes` local writes, and everything of
// the document state `state` (its encoded state vector, as the step 1
// carries it).
struct KeptProbe {
  std::uint64_t writes = 0;
  Bytes state;
};

class WarmSession : public std::enable_shared_from_this<WarmSession> {
  struct Private {};

 public:
  // Use `create_warm_session` (with an upstream task) or `create_detached`.
  WarmSession(Private, std::string room, std::string kind, WarmOptions options);
  ~WarmSession();
  WarmSession(const WarmSession&) = delete;
  WarmSession& operator=(const WarmSession&) = delete;

  // A session with no upstream task, status Connecting: for tests and for
  // code that drives a session by hand. `create_warm_session` builds on it.
  static std::shared_ptr<WarmSession> create_detached(std::string room, std::string kind, WarmOptions options = {});

  const std::string& room() const { return room_; }
  const std::string& kind() const { return kind_; }
  std::size_t outage_cap() const { return outage_cap_; }
  std::size_t subscriber_queue() const { return subscriber_queue_; }
  // Bounds on what may wait to be written while the link is up.
  std::size_t backlog_frames() const { return backlog_frames_; }
  std::size_t backlog_bytes() const { return backlog_bytes_; }
  std::size_t max_state_bytes() const { return max_state_bytes_; }

  // --- document ---------------------------------------------------------
  DocReadLock read_doc() const { return DocReadLock(doc_mu_, doc_); }
  // The same without waiting: none while a write holds the document.
  std::optional<DocReadLock> try_read_doc() const {
    std::shared_lock held(doc_mu_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return DocReadLock(std::move(held), doc_);
  }
  DocWriteLock write_doc() { return DocWriteLock(doc_mu_, doc_); }
  // The document's state vector in the v1 encoding (under a read lock).
  Bytes encode_state_vector() const;
  // Everything the document holds beyond `state_vector` (v1 encoding); the
  // whole document when the bytes are not a state vector.
  Bytes encode_diff(ByteView state_vector) const;
  // Applies a v1 update in one transaction under the write lock. A payload
  // that does not decode changes nothing; the answer says whether it
  // applied. `cleanup` receives the updates of follow-up transactions the
  // document ran on its own (format clean-up after remote text changes).
  bool apply_update(ByteView update, std::vector<Bytes>* cleanup = nullptr);
  // Applies an update that came from a peer (the service or a local
  // subscriber) like `apply_update`; the clean-up updates the document made
  // on its own are shared like local writes (`share_write`), though not
  // announced: the caller announces the peer's update with its own origin.
  bool apply_peer_update(ByteView update);
  // A local client's write: applies `update` like `apply_peer_update` and
  // shares `message` (the client's sync message holding it) as a local
  // write skipping `from`, within one hold of the document's write lock.
  // Answers how far the write got; a `queued` one is not synced yet (the
  // caller syncs it off the worker: `sync_kept`).
  EditAck apply_client_write(ByteView update, ByteView message, SubscriberId from);
  // Counts a committed local update toward the running estimate of the
  // document's encoded state (`apply_update` counts what it applies). Called
  // with the document's write lock held.
  void count_local_update(std::size_t bytes);

  // --- status and changes ------------------------------------------------
  SessionStatus status() const;
  // A reader of the status watch that has seen the current value.
  StatusWatch::Receiver status_receiver() const;
  // Replaces the status and wakes every reader (even for an equal value).
  // Only the upstream task and `close_session` publish; tests may.
  void publish_status(SessionStatus status);
  // A reader of the changes broadcast: sees the items sent after this call.
  // `remotes`, when given, receives the count of remote changes announced
  // before it (what the first item's count is measured against).
  ChangeBroadcast::Receiver subscribe_changes(std::uint64_t* remotes = nullptr) const;
  // Sends one item on the changes broadcast (nobody listening is fine).
  void announce_change(ChangeOrigin origin);

  // --- use --------------------------------------------------------------
  void touch_session();
  runtime::TimePoint last_used() const;
  // Sets the last use to a given instant (tests of eviction order).
  void set_last_used(runtime::TimePoint t);
  void attach_holder();
  // holders -= 1 unless already 0; last use = now.
  void detach_holder();
  // attach_holder, released by the returned guard.
  Holder hold();
  std::uint64_t holders() const;
  // holders > 0, at least one subscriber, or long work under way (LongWork).
  bool is_in_use() const;
  bool via_realtime_host() const;
  std::uint64_t queued_writes() const;
  SessionInfo describe() const;

  // --- end ----------------------------------------------------------------
  // A copy of the end body when the status is Ended.
  std::optional<ErrorBody> ended_error() const;
  // Waits until the status is Ended and answers a copy of its body (or
  // "unavailable" "the surface ended" should the watch lose its publisher).
  runtime::Awaitable<ErrorBody> wait_ended() const;
  // Aborts the upstream task, removes every subscriber (their streams end),
  // keeps the local writes the service is not known to hold (`keep_unsent`,
  // whose outcome it answers) and publishes Ended "unavailable" "the surface
  // was released". Holders, the outage queue and the document stay. Calling
  // it again publishes Ended again and changes nothing else.
  KeptWrites::Kept close_session();

  // --- writes to the service ---------------------------------------------
  // The link is up and takes writes (its backlog is within bounds), or fewer
  // than `outage_cap` counted frames and fewer than `outage_bytes` bytes
  // are queued, and the daemon's outage queues together hold less than
  // its bound.
  bool can_take_write() const;
  // Why a local write that may add up to `adding` bytes to the document's
  // encoded state must be refused now: the document is incomplete
  // (`not_synced`, see `mark_incomplete`), `can_take_write` is false
  // (`backpressure_error`), or the state would pass `max_state_bytes` less
  // the sync framing (`invalid_op` "the document would grow past the N MiB
  // the service link takes, ..."): a second daemon could not open it. Every
  // local write path asks this first, without the document lock held.
  std::optional<ErrorBody> write_refusal(std::size_t adding = 0) const;
  // Whether a write adding up to `adding` bytes could pass that bound, by the
  // running estimate alone (no measure): callers whose exact size costs work
  // to find (a batch written again to count it) find it only then.
  bool may_pass_state_limit(std::size_t adding) const;
  // Whether reading or writing the document may hold a thread for long: its
  // encoded state is, by the running estimate, at least
  // LARGE_DOCUMENT_BYTES, or a long apply holds the document now (whatever
  // comes meanwhile waits for it). Such work runs off the worker threads, so
  // that a wait for this document never stalls other rooms' connections.
  bool is_large() const {
    return state_estimate_.load(std::memory_order_relaxed) >= LARGE_DOCUMENT_BYTES ||
           long_applies_.load(std::memory_order_relaxed) > 0;
  }
  // Whether applying an update of `update_bytes` may hold a thread for long:
  // the update or the document is large.
  bool apply_is_long(std::size_t update_bytes) const { return update_bytes >= LARGE_DOCUMENT_BYTES || is_large(); }
  // Long work on the document (a large update or request, or work on a
  // large document that is not found short) that runs on the offload pool
  // counts here while it goes on, so that short work which would wait for
  // the document meanwhile goes to the pool too, instead of waiting on a
  // worker (`has_long_work`, which counts the long applies too). It counts
  // as use of the session (`is_in_use`), and owns a share of it: a request
  // that waits with its count (in a lane of a client that reads nothing)
  // may outlive every handle on the session. Released by destruction.
  class LongWork {
   public:
    explicit LongWork(const WarmSession& session) : session_(session.shared_from_this()) {
      session_->long_work_.fetch_add(1);
    }
    LongWork(LongWork&& other) noexcept = default;
    LongWork& operator=(LongWork&&) = delete;
    ~LongWork() {
      if (session_) session_->long_work_.fetch_sub(1);
    }
    const WarmSession& session() const { return *session_; }

   private:
    std::shared_ptr<const WarmSession> session_;
  };
  bool has_long_work() const { return long_work_.load() > 0 || long_applies_.load() > 0; }
  // Short work that a worker does at once on the document claims it first,
  // so that a worker never waits for the document on long work that
  // started between its look (has_long_work) and its own work: a claim is
  // refused while long work goes on, and long work waits on the pool,
  // before it takes the document (wait_for_short_work), for the claims made
  // before it counted itself to end. Owns a share of the session, as
  // LongWork does. Released by destruction.
  class ShortClaim {
   public:
    ShortClaim(ShortClaim&& other) noexcept = default;
    ShortClaim& operator=(ShortClaim&&) = delete;
    ~ShortClaim() {
      if (session_) session_->end_short_work();
    }

   private:
    friend class WarmSession;
    explicit ShortClaim(const WarmSession& session) : session_(session.shared_from_this()) {}
    std::shared_ptr<const WarmSession> session_;
  };
  // None while long work on the document goes on (its work is then long).
  std::optional<ShortClaim> claim_short() const;
  // Long work's side, counted already (LongWork, a long apply), on a thread
  // that may wait: returns once no short work claims the document.
  void wait_for_short_work() const;
  // The refusal callers give when `can_take_write` is false: "backpressure"
  // with retry_after_ms 1000, saying which bound was reached: "the upstream
  // is down and {cap} writes are queued", "... and {n} bytes of writes are
  // queued" or "... and {n} bytes of writes are queued for all surfaces";
  // "the upstream is not taking writes and ..." while the link is up but its
  // backlog is full.
  ErrorBody backpressure_error() const;
  // Queues a frame for the upstream task. Down (or backlogged) and
  // uncounted: dropped (applied). Otherwise appended (counted frames count
  // toward `queued_writes` even while up): sent when the link is up and
  // within its backlog bounds, queued otherwise. Never refuses; test
  // `can_take_write` first.
  EditAck queue_upstream(Bytes bytes, bool counted);
  // Offers one shared copy of `bytes` to every subscriber except `skip`,
  // without waiting; a subscriber whose queue is full or whose receiver is
  // gone is removed (its stream ends).
  void fan_out(ByteView bytes, std::optional<SubscriberId> skip = std::nullopt);
  void fan_out_shared(SharedBytes bytes, std::optional<SubscriberId> skip = std::nullopt);
  // queue_upstream (uncounted) then fan_out to everyone: the agent's
  // presence messages.
  void send_presence_frame(ByteView bytes);
  // Shares one committed local write, given as its sync message: offered to
  // every subscriber but `skip` (the local client it came from), queued for
  // the service as a counted frame (kept through an outage), and announced
  // as a local change. Answers the queue's ack. Every local write takes this
  // path: edit batches, stage commands and a local client's sync updates.
  // A write is shared under the document's write lock it was committed
  // under, before the lock is released, so that subscribers and the service
  // receive local writes in the order they were committed, and a write
  // answered "queued" is in the session's kept file before the answer
  // (see `keep_unsent`).
  EditAck share_local_write(ByteView message, std::optional<SubscriberId> skip = std::nullopt);

  // --- unsent changes kept on disk ------------------------------------------
  // The rule is KeptWrites's (kept_writes.hpp); the session gives it the
  // document, and counts every local write before it can reach the link.
  bool keeps_changes() const { return kept_.enabled(); }
  // Takes the changes a stopped daemon kept for this surface: merges them,
  // applies them to the document and queues them for the service as one
  // write (a link sends them also in its answer to the service's sync step
  // 1). Answers how many updates there were. Called once, on a new session,
  // before its first link; it may take long (the upstream task runs it on
  // the offload pool).
  std::size_t restore_kept();
  // The probe to send now: none when nothing is unconfirmed, changes are not
  // kept, or local writes still wait in the outbound queue (a probe must
  // follow every write it covers on the link).
  std::optional<KeptProbe> kept_probe() const;
  // Some local write is not confirmed yet (changes are kept).
  bool has_unconfirmed() const { return kept_.has_unconfirmed(); }
  // Whether probes are wanted soon: the writes are on disk (the file goes
  // once they are confirmed) or a stop waits for them (`hurry_kept`).
  bool kept_urgent() const { return kept_hurry_.load() || kept_.on_disk(); }
  // A stop is draining: probe as soon as the link allows.
  void hurry_kept();
  // The service answered `probe`. Answers true when this confirmed the last
  // of the changes `restore_kept` took (the caller logs that they were sent).
  bool confirm_kept(const KeptProbe& probe);
  // Notified each time a probe's answer leaves nothing unconfirmed; for the
  // one task that waits for a surface's kept writes to leave (a permit
  // stored meanwhile is taken by its next wait).
  runtime::Notify& kept_confirmed() { return kept_confirmed_; }
  // Writes everything the service is not known to hold (the document beyond
  // the last confirmed state, with every deletion) to the session's file, or
  // removes the file when there is nothing; a file that holds it all already
  // is only synced. A failure is logged.
  KeptWrites::Kept keep_unsent();
  // Whether a write now would wait for the service and so for the disk
  // (changes are kept and the link does not take writes): such a write's
  // reply waits for a sync, which runs off the workers.
  bool writes_wait_for_disk() const;
  // Makes the writes recorded so far durable (one sync for the writers that
  // wait together). Call without the document lock, off the workers, before
  // answering a write "queued".
  std::optional<platform::OsError> sync_kept();
  // The retryable refusal of a write that could not be kept on disk.
  ErrorBody unkept_error(const platform::OsError& error) const;

  // --- subscribers --------------------------------------------------------
  // A new subscriber (ids 1, 2, 3... never reused) with a queue of
  // `subscriber_queue` messages; last use = now.
  SubscriberGuard subscribe();
  // Removes the subscriber; its announced awareness clients that no other
  // subscriber still announces are withdrawn (offline messages to the
  // service and to the remaining subscribers). Unknown id: only last use
  // changes.
  void unsubscribe(SubscriberId id);
  // Records awareness clients (id -> clock) that a subscriber's own
  // messages announced; a removed subscriber records nothing.
  void record_announced(SubscriberId id, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& clients);
  // Removes a subscriber without any awareness clean-up (a refused writer).
  void drop_subscriber(SubscriberId id);
  std::size_t subscriber_count() const;

  // --- awareness of the service's peers -----------------------------------
  // The "user" objects of the peers whose state holds one and is current
  // at `now`, by client id.
  std::vector<json::Value> list_peers(runtime::TimePoint now = runtime::Clock::now()) const;
  // Merges an awareness update from the service, renewed at `now` (upstream
  // task only).
  void merge_service_awareness(ByteView payload, runtime::TimePoint now = runtime::Clock::now());
  // Drops the peers' states not renewed in time (the tick); answers how
  // many.
  std::size_t expire_service_awareness(runtime::TimePoint now);
  // Drops every peer's state: the link that vouched for them is gone.
  void forget_service_awareness();
  AwarenessMap awareness_snapshot() const;

  // --- views --------------------------------------------------------------
  // The whole text of the surface's text root ("html" for html kinds,
  // "markdown" for the other text kinds); "invalid_op" for a structured
  // kind.
  protocol::Result<std::string> read_surface_text();
  // First 8 bytes of SHA-256 of the v1 state vector, as 16 lower-case hex
  // digits. Kept until the state vector changes: reads of an unchanged
  // document hash nothing.
  std::string document_fingerprint() const;
  // The same at once, for a worker: none while a write holds the document,
  // nor when bringing it up to date is long work (a state vector of
  // LONG_FINGERPRINT_CLIENTS clients or more, changed far from the end of
  // its encoding, or by a new client).
  std::optional<std::string> try_document_fingerprint() const;
  // Whether a request's reply may work out the fingerprint on a worker:
  // the state vector is short, or bringing the fingerprint up to date is
  // short work, also after a write of the document's own client when
  // `writing`. False while a write holds the document.
  bool fingerprint_stays_short(bool writing) const;

  // --- upstream task's side (also used by tests) ---------------------------
  // Wakes the upstream task; at most one pending wake-up is kept.
  runtime::Notify& outbound_notify() { return outbound_notify_; }
  // The front frame of the outage queue (queued -= 1 when counted).
  std::optional<OutboundFrame> pop_outbound();
  // Puts a frame back at the front (queued += 1 when counted).
  void push_front_outbound(OutboundFrame frame);
  // A successful connect: connected, via_realtime, connections += 1,
  // last_error and lost cleared. `backlog` is the link's count of what it
  // holds unwritten (none: only the outbound queue counts).
  void mark_connected(bool via_realtime, std::shared_ptr<const transport::LinkBacklog> backlog = nullptr);
  // The link is gone: connected = false (the outage queue stays).
  void mark_disconnected();
  // A transient failure: last_error = text, lost = true.
  void mark_lost(std::string text);
  // An update from the service could not be applied: the document lacks
  // what the service holds, so local writes are refused (a write against it
  // could land at a wrong position) until a later sync step 2 applies and
  // `mark_complete` is called. `in_history`: what failed was the service's
  // whole document (a sync step 2), so resyncing will not help until that
  // document changes, and writes are refused as not worth retrying. Answers
  // whether it was complete before.
  bool mark_incomplete(bool in_history = false);
  void mark_complete();
  bool incomplete() const;
  // Incomplete because the service's document itself cannot be applied.
  bool stuck() const;
  // The refusal of a write, and of an open, while `stuck`: "not_synced",
  // not retryable.
  static ErrorBody stuck_error();
  bool connected() const;
  // last_error and lost, read together.
  std::pair<std::optional<std::string>, bool> last_failure() const;
  // Removes every subscriber (their queues close).
  void clear_subscribers();
  void set_task(runtime::TaskHandle task);
  // Aborts the upstream task (if any) without publishing anything.
  void abort_upstream();

 private:
  struct Subscriber {
    SubscriberQueue::Sender sender;
    std::map<std::uint64_t, std::uint64_t> announced;  // awareness client -> clock
  };
  struct SessionState {
    std::deque<OutboundFrame> outbound;
    std::uint64_t outbound_bytes = 0;  // of every frame in `outbound`
    std::shared_ptr<const transport::LinkBacklog> link_backlog;
    std::optional<std::string> last_error;
    runtime::TimePoint last_used;
    std::unordered_map<SubscriberId, Subscriber> subscribers;
    std::uint64_t holders = 0;
    SubscriberId next_subscriber = 1;
    std::uint64_t queued = 0;
    std::uint32_t connections = 0;
    bool connected = false;
    bool via_realtime = false;
    bool lost = false;
    bool incomplete = false;
    bool stuck = false;
  };

  const std::string room_;
  const std::string kind_;
  const std::size_t outage_cap_;
  const std::size_t outage_bytes_;
  const std::size_t subscriber_queue_;
  const std::size_t backlog_frames_;
  const std::size_t backlog_bytes_;
  const std::shared_ptr<OutageBudget> daemon_outage_;

  const std::size_t max_state_bytes_;

  // Connected and within the backlog bounds; with `state_mu_` held.
  bool takes_writes_locked() const;
  // Below the session's and the daemon's outage bounds; with `state_mu_` held.
  bool outage_has_room_locked() const;
  // `outbound_bytes` and the daemon's count change together.
  void add_outbound_bytes_locked(std::uint64_t n);
  void remove_outbound_bytes_locked(std::uint64_t n);
  // The refusal for a write of `adding` bytes that would take the
  // document's encoded state past `max_state_bytes_`.
  std::optional<ErrorBody> size_refusal(std::size_t adding) const;
  bool state_fits(std::uint64_t state, std::size_t adding) const;
  // The fingerprint, the document's read lock held by `held`; none when
  // `at_once` and it is neither kept nor short to work out.
  std::optional<std::string> fingerprint_under(std::shared_lock<std::shared_mutex> held, bool at_once) const;
  // `share_local_write` without the announcement.
  EditAck share_write(ByteView message, std::optional<SubscriberId> skip);
  // Before a write that will wait for the service: the kept file is ready
  // for `adding` bytes more, or the write must be refused.
  std::optional<ErrorBody> kept_refusal(std::size_t adding) const;
  // A counted local write's part in the kept file, once it is queued; with
  // the document's write lock held. False when a "queued" write could not
  // be put in the file.
  bool record_kept(ByteView message, EditAck ack);
  // Everything beyond a state, for KeptWrites; with the document lock held.
  KeptWrites::Unsent unsent_locked() const;
  // Applies under the held write lock; see apply_update.
  bool apply_locked(ByteView update, std::vector<Bytes>* cleanup);

  mutable std::shared_mutex doc_mu_;
  ycrdt::Doc doc_;
  // Bytes of the document's v1 encoded state, never much below the truth:
  // the sizes of every update applied or committed (deletions and merges
  // make the state smaller than their sum), set to the exact size when it
  // is measured. Changed only under the document lock (exclusive, or shared
  // while measuring: no update can run then).
  mutable std::atomic<std::uint64_t> state_estimate_{0};
  // Applies of an update of at least LARGE_DOCUMENT_BYTES waiting for or
  // holding the document (see is_large).
  std::atomic<std::uint32_t> long_applies_{0};
  // Long work under way (LongWork).
  mutable std::atomic<std::uint32_t> long_work_{0};
  // Short work under way on workers (ShortClaim). With the two counts
  // above, changed and read in one total order (sequentially consistent):
  // of a claim and long work that start together, at least one sees the
  // other.
  mutable std::atomic<std::uint32_t> short_work_{0};
  void end_short_work() const;

  // The state vector's fingerprint as last worked out, and what it takes
  // to work it out again after a change.
  mutable std::mutex fingerprint_mu_;
  mutable StateFingerprint fingerprint_;

  StatusWatch::Sender status_;
  // Taken around each announcement and subscription, so that the counts on
  // the broadcast's items follow its order.
  mutable std::mutex changes_mu_;
  ChangeBroadcast::Sender changes_;
  std::uint64_t remote_changes_ = 0;  // under changes_mu_

  mutable std::mutex state_mu_;
  SessionState state_;

  runtime::Notify outbound_notify_;

  std::mutex task_mu_;
  runtime::TaskHandle task_;

  mutable std::mutex awareness_mu_;
  PeerAwareness awareness_;

  // Kept changes: their lock comes after the document lock, never with
  // `state_mu_` held.
  mutable KeptWrites kept_;
  std::atomic<bool> kept_hurry_{false};
  runtime::Notify kept_confirmed_;
};

// The document's fingerprint for a task on a worker thread: worked out at
// once when no write holds the document and it is short work, else on the
// offload pool, so that the worker (and every other connection and task on
// it) never waits for a long write on the pool to let go of the document,
// nor for the state vector of a document that has seen many clients.
runtime::Awaitable<std::string> fingerprint_when_free(std::shared_ptr<const WarmSession> session);

// Runs `work` on the offload pool when it is long, counted meanwhile as long
// work on `session` (WarmSession::LongWork); else here, at once.
// Short work runs here only with a claim on the document
// (WarmSession::claim_short); while long work goes on there it is long too.
template <class F>
  requires std::is_invocable_v<F&>
runtime::Awaitable<std::invoke_result_t<F&>> offload_long_work(const WarmSession& session, bool long_work, F work) {
  if (!long_work) {
    if (std::optional<WarmSession::ShortClaim> claim = session.claim_short()) co_return work();
  }
  WarmSession::LongWork busy(session);
  co_return co_await runtime::offload([&session, &work] {
    session.wait_for_short_work();
    return work();
  });
}

// Runs `work`, which reads several documents (a room's digest), on the
// offload pool, the large ones among `sessions` counted meanwhile as having
// long work: a short write there then goes to the pool too, instead of
// waiting on a worker for the reads to let go of its document.
template <class F>
  requires std::is_invocable_v<F&>
runtime::Awaitable<std::invoke_result_t<F&>> offload_reading(std::vector<std::shared_ptr<WarmSession>> sessions,
                                                             F work) {
  std::vector<WarmSession::LongWork> busy;
  for (const std::shared_ptr<WarmSession>& session : sessions)
    if (session->is_large()) busy.emplace_back(*session);
  co_return co_await runtime::offload([&busy, &work] {
    for (const WarmSession::LongWork& counted : busy) counted.session().wait_for_short_work();
    return work();
  });
}

// Creates a session (status Connecting, last use now) and starts its
// upstream task on the manager's executor; registering it is the manager's
// business.
std::shared_ptr<WarmSession> create_warm_session(const std::shared_ptr<SessionManager>& manager, std::string room,
                                                 std::string kind);

}  // namespace qm::session
