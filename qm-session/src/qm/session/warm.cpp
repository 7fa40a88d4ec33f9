// The warm session record: construction, the status and changes, the end
// of a session, and its use (holders, last use, the status operation's
// view). The other sections are warm_document.cpp, warm_outbound.cpp,
// warm_subscribers.cpp and warm_awareness.cpp.
#include "qm/session/warm.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/text.hpp"
#include "qm/session/manager.hpp"
#include "qm/session/upstream.hpp"

#include <utility>

namespace qm::session {

using protocol::ErrorCode;
using protocol::make_error;

std::string_view change_origin_text(ChangeOrigin origin) {
  return origin == ChangeOrigin::local ? "local" : "remote";
}

// ---------------------------------------------------------------------------
// construction

namespace {
// With no client_id given, the field stays at the DocOptions default, so the document picks its
// own id.
ycrdt::DocOptions doc_options(const WarmOptions& o) {
  ycrdt::DocOptions d;
  if (o.client_id) d.client_id = *o.client_id;
  return d;
}
}  // namespace

// The constructor is public for make_shared, but the Private tag keeps outside code to
// create_detached. Members initialise in their declared order: kept_ reads room_ and kind_, not
// the moved-from parameters, so both must stay declared before it.
WarmSession::WarmSession(Private, std::string room, std::string kind, WarmOptions options)
    : room_(std::move(room)),
      kind_(std::move(kind)),
      outage_cap_(options.outage_cap),
      outage_bytes_(options.outage_bytes),
      subscriber_queue_(options.subscriber_queue),
      backlog_frames_(options.backlog_frames),
      backlog_bytes_(options.backlog_bytes),
      daemon_outage_(std::move(options.daemon_outage)),
      max_state_bytes_(options.max_state_bytes),
      doc_(doc_options(options)),
      status_(StatusWatch::create(SessionStatus::connecting()).first),
      changes_(ChangeBroadcast::create(CHANGES_CAPACITY)),
      kept_(std::move(options.kept), room_, kind_, std::move(options.log)) {
  state_.last_used = runtime::Clock::now();
}

WarmSession::~WarmSession() {
  // What still waits here leaves the daemon's count with the session.
  if (daemon_outage_) daemon_outage_->remove(state_.outbound_bytes);
}

// Shared ownership from the start is required: hold and wait_ended call shared_from_this.
std::shared_ptr<WarmSession> WarmSession::create_detached(std::string room, std::string kind, WarmOptions options) {
  return std::make_shared<WarmSession>(Private{}, std::move(room), std::move(kind), std::move(options));
}

std::shared_ptr<WarmSession> create_warm_session(const std::shared_ptr<SessionManager>& manager, std::string room,
                                                 std::string kind) {
  WarmOptions o;
  o.outage_cap = manager->settings().outage_queue;
  o.outage_bytes = manager->settings().outage_queue_bytes;
  o.daemon_outage = manager->outage_budget();
  o.subscriber_queue = manager->settings().subscriber_queue;
  o.client_id = manager->next_client_id();
  o.kept = manager->settings().kept;
  // The session stores this sink, so a strong pointer would let a session keep its manager alive.
  // Lines logged after the manager is gone are dropped.
  o.log = [weak = std::weak_ptr<SessionManager>(manager)](std::string_view line) {
    if (auto m = weak.lock()) m->log(line);
  };
  auto session = WarmSession::create_detached(std::move(room), std::move(kind), o);
  // Nobody else knows the session yet, so nothing can close it before its
  // task handle is stored.
  session->set_task(runtime::spawn(manager->executor(), run_upstream(session, manager), "upstream"));
  return session;
}

void WarmSession::set_task(runtime::TaskHandle task) {
  std::lock_guard lk(task_mu_);
  task_ = std::move(task);
}

// ---------------------------------------------------------------------------
// status and changes

SessionStatus WarmSession::status() const { return status_.get(); }

StatusWatch::Receiver WarmSession::status_receiver() const { return status_.subscribe(); }

void WarmSession::publish_status(SessionStatus status) { status_.publish(std::move(status)); }

// Count and subscription are taken under one lock. Otherwise a remote change announced between
// them would be neither in the count nor received, and the next item would seem to skip one.
ChangeBroadcast::Receiver WarmSession::subscribe_changes(std::uint64_t* remotes) const {
  std::lock_guard lock(changes_mu_);
  if (remotes != nullptr) *remotes = remote_changes_;
  return changes_.subscribe();
}

// Local items repeat the current remote count. After 3 remote changes, a remote one carries 4 and
// a local one following it carries 4 again, so a reader that missed items can tell whether a
// remote change was among them.
void WarmSession::announce_change(ChangeOrigin origin) {
  std::lock_guard lock(changes_mu_);
  if (origin == ChangeOrigin::remote) ++remote_changes_;
  changes_.send(Change{origin, remote_changes_});
}

std::optional<ErrorBody> WarmSession::ended_error() const {
  SessionStatus st = status_.get();
  // `st` is a copy, so moving its error out leaves the published status intact.
  if (st.is_ended()) return std::move(st.error);
  return std::nullopt;
}

runtime::Awaitable<ErrorBody> WarmSession::wait_ended() const {
  // This share lives in the coroutine frame, so the session and its status watch outlast the wait
  // even if the caller lets go.
  auto self = shared_from_this();
  auto rx = self->status_receiver();
  for (;;) {
    // The value is read before waiting, so a session that has already ended answers at once.
    // Reading also marks it seen, so changed() waits only for a later publish.
    SessionStatus st = rx.get_and_update();
    if (st.is_ended()) co_return std::move(st.error);
    const bool changed = co_await rx.changed();
    if (!changed) co_return make_error(ErrorCode::unavailable, "the surface ended");
    // a change: look again (the loop reads the newest value)
  }
}

// The handle is taken out under the lock and aborted after it is released, so task_mu_ is not held
// during the abort. A second call finds an empty handle.
void WarmSession::abort_upstream() {
  runtime::TaskHandle task;
  {
    std::lock_guard lk(task_mu_);
    task = std::move(task_);
    task_ = runtime::TaskHandle();
  }
  task.abort();
}

// The task, the other publisher of the status, is aborted first. Ended is published last, so
// whoever wakes on it finds the subscribers removed and the unsent writes dealt with. A failure
// reported by keep_unsent does not stop the close; it is only returned.
KeptWrites::Kept WarmSession::close_session() {
  abort_upstream();
  clear_subscribers();
  const KeptWrites::Kept kept = keep_unsent();
  publish_status(SessionStatus::ended(make_error(ErrorCode::unavailable, "the surface was released")));
  return kept;
}

// ---------------------------------------------------------------------------
// use

void WarmSession::touch_session() {
  std::lock_guard lk(state_mu_);
  state_.last_used = runtime::Clock::now();
}

runtime::TimePoint WarmSession::last_used() const {
  std::lock_guard lk(state_mu_);
  return state_.last_used;
}

void WarmSession::set_last_used(runtime::TimePoint t) {
  std::lock_guard lk(state_mu_);
  state_.last_used = t;
}

void WarmSession::attach_holder() {
  std::lock_guard lk(state_mu_);
  ++state_.holders;
  state_.last_used = runtime::Clock::now();
}

void WarmSession::detach_holder() {
  std::lock_guard lk(state_mu_);
  // The count is unsigned: going below 0 would wrap to a huge value and is_in_use would stay true.
  if (state_.holders > 0) --state_.holders;
  state_.last_used = runtime::Clock::now();
}

Holder WarmSession::hold() {
  attach_holder();
  return Holder(shared_from_this());
}

std::uint64_t WarmSession::holders() const {
  std::lock_guard lk(state_mu_);
  return state_.holders;
}

bool WarmSession::is_in_use() const {
  std::lock_guard lk(state_mu_);
  // long_work_ is atomic and changes without state_mu_, so the answer may be outdated as soon as
  // it is returned.
  return state_.holders > 0 || !state_.subscribers.empty() || long_work_.load() > 0;
}

bool WarmSession::via_realtime_host() const {
  std::lock_guard lk(state_mu_);
  return state_.via_realtime;
}

// Counted frames only: with two counted writes and one uncounted presence frame waiting, this
// answers 2.
std::uint64_t WarmSession::queued_writes() const {
  std::lock_guard lk(state_mu_);
  return state_.queued;
}

SessionInfo WarmSession::describe() const {
  SessionInfo info;
  info.room = room_;
  info.kind = kind_;
  // The fields of state_ agree with each other under this lock. publish_status does not take it,
  // so the status may be newer or older than `connected`.
  std::lock_guard lk(state_mu_);
  info.status = status_.get();
  info.connections = state_.connections;
  info.holders = state_.holders;
  info.subscribers = state_.subscribers.size();
  info.queued = state_.queued;
  info.connected = state_.connected;
  info.via_realtime = state_.via_realtime;
  info.lost = state_.lost;
  info.incomplete = state_.incomplete;
  info.last_error = state_.last_error;
  info.last_used = state_.last_used;
  return info;
}

}  // namespace qm::session
