// Warm session record and its small operations: status, changes, holders,
// subscribers and fan-out, the outage queue, the service peers' awareness,
// the surface text and the document fingerprint.
#include "qm/session/warm.hpp"

#include "qm/json/fill.hpp"
#include "qm/json/read.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/session/fingerprint.hpp"
#include "qm/session/manager.hpp"
#include "qm/session/upstream.hpp"

#include <algorithm>

#include <set>
#include <utility>

namespace qm::session {

using protocol::ErrorCode;
using protocol::make_error;

std::string_view change_origin_text(ChangeOrigin origin) {
  return origin == ChangeOrigin::local ? "local" : "remote";
}

std::string_view edit_ack_text(EditAck ack) {
  switch (ack) {
    case EditAck::applied:
      return "applied";
    case EditAck::sent:
      return "sent";
    case EditAck::queued:
      return "queued";
  }
  return "applied";
}

// ---------------------------------------------------------------------------
// RAII guards

Holder& Holder::operator=(Holder&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
  }
  return *this;
}

void Holder::reset() noexcept {
  if (!s_) return;
  auto s = std::move(s_);
  s->detach_holder();
}

SubscriberGuard::SubscriberGuard(SubscriberGuard&& o) noexcept
    : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)), rx_(std::move(o.rx_)) {}

SubscriberGuard& SubscriberGuard::operator=(SubscriberGuard&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
    rx_ = std::move(o.rx_);
  }
  return *this;
}

void SubscriberGuard::reset() noexcept {
  if (!s_) return;
  auto s = std::move(s_);
  rx_.reset();
  s->unsubscribe(id_);
  id_ = 0;
}

SubscriberId SubscriberGuard::release() noexcept {
  s_.reset();
  return std::exchange(id_, 0);
}

// ---------------------------------------------------------------------------
// construction

namespace {
ycrdt::DocOptions doc_options(const WarmOptions& o) {
  ycrdt::DocOptions d;
  if (o.client_id) d.client_id = *o.client_id;
  return d;
}
}  // namespace

WarmSession::WarmSession(Private, std::string room, std::string kind, WarmOptions options)
    : room_(std::move(room)),
      kind_(std::move(kind)),
      outage_cap_(options.outage_cap),
      outage_bytes_(options.outage_bytes),
      subscriber_queue_(options.subscriber_queue),
      backlog_frames_(options.backlog_frames),
      backlog_bytes_(options.backlog_bytes),
      doc_(doc_options(options)),
      status_(StatusWatch::create(SessionStatus::connecting()).first),
      changes_(ChangeBroadcast::create(CHANGES_CAPACITY)) {
  state_.last_used = runtime::Clock::now();
}

WarmSession::~WarmSession() = default;

std::shared_ptr<WarmSession> WarmSession::create_detached(std::string room, std::string kind, WarmOptions options) {
  return std::make_shared<WarmSession>(Private{}, std::move(room), std::move(kind), std::move(options));
}

std::shared_ptr<WarmSession> create_warm_session(const std::shared_ptr<SessionManager>& manager, std::string room,
                                                 std::string kind) {
  WarmOptions o;
  o.outage_cap = manager->settings().outage_queue;
  o.outage_bytes = manager->settings().outage_queue_bytes;
  o.subscriber_queue = manager->settings().subscriber_queue;
  o.client_id = manager->next_client_id();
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
// document

Bytes WarmSession::encode_state_vector() const {
  std::shared_lock lk(doc_mu_);
  return doc_.encode_state_vector();
}

Bytes WarmSession::encode_diff(ByteView state_vector) const {
  auto sv = ycrdt::StateVector::decode(state_vector);
  std::shared_lock lk(doc_mu_);
  if (!sv) return doc_.encode_state_as_update();
  return doc_.encode_state_as_update(sv.value());
}

bool WarmSession::apply_update(ByteView update, std::vector<Bytes>* cleanup) {
  std::unique_lock lk(doc_mu_);
  auto txn = doc_.write_txn();
  auto r = txn.apply_update(update);
  // The transaction's own update is not needed; only the follow-up clean-up
  // transactions' updates are, and the document writes those only when asked
  // to encode.
  ycrdt::TxnResult res = txn.commit(cleanup != nullptr);
  if (cleanup)
    for (auto& u : res.cleanup_updates) cleanup->push_back(std::move(u));
  return r.ok();
}

bool WarmSession::apply_peer_update(ByteView update) {
  std::vector<Bytes> cleanup;
  bool ok = apply_update(update, &cleanup);
  for (const Bytes& u : cleanup) share_write(protocol::encode_sync_update(u), std::nullopt);
  return ok;
}

// ---------------------------------------------------------------------------
// status and changes

SessionStatus WarmSession::status() const { return status_.get(); }

StatusWatch::Receiver WarmSession::status_receiver() const { return status_.subscribe(); }

void WarmSession::publish_status(SessionStatus status) { status_.publish(std::move(status)); }

ChangeBroadcast::Receiver WarmSession::subscribe_changes() const { return changes_.subscribe(); }

void WarmSession::announce_change(ChangeOrigin origin) { changes_.send(origin); }

std::optional<ErrorBody> WarmSession::ended_error() const {
  SessionStatus st = status_.get();
  if (st.is_ended()) return std::move(st.error);
  return std::nullopt;
}

runtime::Awaitable<ErrorBody> WarmSession::wait_ended() const {
  auto self = shared_from_this();
  auto rx = self->status_receiver();
  for (;;) {
    SessionStatus st = rx.get_and_update();
    if (st.is_ended()) co_return std::move(st.error);
    const bool changed = co_await rx.changed();
    if (!changed) co_return make_error(ErrorCode::unavailable, "the surface ended");
    // a change: look again (the loop reads the newest value)
  }
}

void WarmSession::abort_upstream() {
  runtime::TaskHandle task;
  {
    std::lock_guard lk(task_mu_);
    task = std::move(task_);
    task_ = runtime::TaskHandle();
  }
  task.abort();
}

void WarmSession::close_session() {
  abort_upstream();
  clear_subscribers();
  publish_status(SessionStatus::ended(make_error(ErrorCode::unavailable, "the surface was released")));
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
  return state_.holders > 0 || !state_.subscribers.empty();
}

bool WarmSession::via_realtime_host() const {
  std::lock_guard lk(state_mu_);
  return state_.via_realtime;
}

std::uint64_t WarmSession::queued_writes() const {
  std::lock_guard lk(state_mu_);
  return state_.queued;
}

SessionInfo WarmSession::describe() const {
  SessionInfo info;
  info.room = room_;
  info.kind = kind_;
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

// ---------------------------------------------------------------------------
// writes to the service

bool WarmSession::takes_writes_locked() const {
  if (!state_.connected) return false;
  std::uint64_t frames = state_.outbound.size();
  std::uint64_t bytes = state_.outbound_bytes;
  if (state_.link_backlog) {
    frames += state_.link_backlog->messages();
    bytes += state_.link_backlog->bytes();
  }
  return frames < backlog_frames_ && bytes < backlog_bytes_;
}

bool WarmSession::can_take_write() const {
  std::lock_guard lk(state_mu_);
  return takes_writes_locked() || (state_.queued < outage_cap_ && state_.outbound_bytes < outage_bytes_);
}

std::optional<ErrorBody> WarmSession::write_refusal() const {
  if (incomplete()) {
    ErrorBody e = make_error(ErrorCode::not_synced,
                             "the surface missed an update from the service that it could not apply; it is syncing "
                             "again and takes no writes until then");
    e.retry_after_ms = 1000;
    return e;
  }
  if (!can_take_write()) return backpressure_error();
  return std::nullopt;
}

ErrorBody WarmSession::backpressure_error() const {
  std::string message;
  {
    std::lock_guard lk(state_mu_);
    const std::string_view link = state_.connected ? "the upstream is not taking writes" : "the upstream is down";
    message = state_.queued < outage_cap_ && state_.outbound_bytes >= outage_bytes_
                  ? qm::fill("{} and {} bytes of writes are queued", link, state_.outbound_bytes)
                  : qm::fill("{} and {} writes are queued", link, outage_cap_);
  }
  ErrorBody e = make_error(ErrorCode::backpressure, std::move(message));
  e.retry_after_ms = 1000;
  return e;
}

EditAck WarmSession::queue_upstream(Bytes bytes, bool counted) {
  EditAck ack;
  {
    std::lock_guard lk(state_mu_);
    const bool up = takes_writes_locked();
    if (!up && !counted) return EditAck::applied;
    if (counted) ++state_.queued;
    state_.outbound_bytes += bytes.size();
    state_.outbound.push_back(OutboundFrame{std::move(bytes), counted});
    ack = up ? EditAck::sent : EditAck::queued;
  }
  outbound_notify_.notify_one();
  return ack;
}

void WarmSession::fan_out(ByteView bytes, std::optional<SubscriberId> skip) {
  fan_out_shared(std::make_shared<const Bytes>(bytes.begin(), bytes.end()), skip);
}

void WarmSession::fan_out_shared(SharedBytes bytes, std::optional<SubscriberId> skip) {
  // Senders of removed subscribers are destroyed after the lock is released.
  std::vector<Subscriber> removed;
  {
    std::lock_guard lk(state_mu_);
    for (auto it = state_.subscribers.begin(); it != state_.subscribers.end();) {
      if (skip && it->first == *skip) {
        ++it;
        continue;
      }
      if (it->second.sender.try_send(SharedBytes(bytes)) == runtime::SendStatus::sent) {
        ++it;
        continue;
      }
      removed.push_back(std::move(it->second));
      it = state_.subscribers.erase(it);
    }
  }
}

void WarmSession::send_presence_frame(ByteView bytes) {
  queue_upstream(Bytes(bytes.begin(), bytes.end()), false);
  fan_out(bytes);
}

EditAck WarmSession::share_write(ByteView message, std::optional<SubscriberId> skip) {
  fan_out(message, skip);
  return queue_upstream(Bytes(message.begin(), message.end()), true);
}

EditAck WarmSession::share_local_write(ByteView message, std::optional<SubscriberId> skip) {
  const EditAck ack = share_write(message, skip);
  announce_change(ChangeOrigin::local);
  return ack;
}

std::optional<OutboundFrame> WarmSession::pop_outbound() {
  std::lock_guard lk(state_mu_);
  if (state_.outbound.empty()) return std::nullopt;
  OutboundFrame f = std::move(state_.outbound.front());
  state_.outbound.pop_front();
  state_.outbound_bytes -= std::min<std::uint64_t>(state_.outbound_bytes, f.bytes.size());
  if (f.counted && state_.queued > 0) --state_.queued;
  return f;
}

void WarmSession::push_front_outbound(OutboundFrame frame) {
  std::lock_guard lk(state_mu_);
  if (frame.counted) ++state_.queued;
  state_.outbound_bytes += frame.bytes.size();
  state_.outbound.push_front(std::move(frame));
}

void WarmSession::mark_connected(bool via_realtime, std::shared_ptr<const transport::LinkBacklog> backlog) {
  std::lock_guard lk(state_mu_);
  state_.connected = true;
  state_.link_backlog = std::move(backlog);
  state_.via_realtime = via_realtime;
  if (state_.connections < UINT32_MAX) ++state_.connections;
  state_.last_error.reset();
  state_.lost = false;
}

void WarmSession::mark_disconnected() {
  std::lock_guard lk(state_mu_);
  state_.connected = false;
  state_.link_backlog.reset();
}

void WarmSession::mark_lost(std::string text) {
  std::lock_guard lk(state_mu_);
  state_.last_error = std::move(text);
  state_.lost = true;
}

bool WarmSession::mark_incomplete() {
  std::lock_guard lk(state_mu_);
  return !std::exchange(state_.incomplete, true);
}

void WarmSession::mark_complete() {
  std::lock_guard lk(state_mu_);
  state_.incomplete = false;
}

bool WarmSession::incomplete() const {
  std::lock_guard lk(state_mu_);
  return state_.incomplete;
}

bool WarmSession::connected() const {
  std::lock_guard lk(state_mu_);
  return state_.connected;
}

std::pair<std::optional<std::string>, bool> WarmSession::last_failure() const {
  std::lock_guard lk(state_mu_);
  return {state_.last_error, state_.lost};
}

// ---------------------------------------------------------------------------
// subscribers

SubscriberGuard WarmSession::subscribe() {
  auto [tx, rx] = SubscriberQueue::create(subscriber_queue_);
  SubscriberId id;
  {
    std::lock_guard lk(state_mu_);
    id = state_.next_subscriber++;
    state_.subscribers.emplace(id, Subscriber{std::move(tx), {}});
    state_.last_used = runtime::Clock::now();
  }
  return SubscriberGuard(shared_from_this(), id, std::move(rx));
}

void WarmSession::unsubscribe(SubscriberId id) {
  std::vector<Bytes> messages;
  std::optional<Subscriber> gone;
  {
    std::lock_guard lk(state_mu_);
    state_.last_used = runtime::Clock::now();
    auto it = state_.subscribers.find(id);
    if (it == state_.subscribers.end()) return;
    gone.emplace(std::move(it->second));
    state_.subscribers.erase(it);
    std::set<std::uint64_t> still;
    for (const auto& [other_id, sub] : state_.subscribers)
      for (const auto& [client, clock] : sub.announced) still.insert(client);
    // `announced` is ordered, so the messages go out by ascending client id.
    for (const auto& [client, clock] : gone->announced)
      if (!still.count(client)) messages.push_back(protocol::encode_awareness_offline(client, clock));
  }
  gone.reset();  // its queue closes
  for (const Bytes& m : messages) {
    queue_upstream(m, false);
    fan_out(m, id);
  }
}

void WarmSession::record_announced(SubscriberId id,
                                   const std::vector<std::pair<std::uint64_t, std::uint64_t>>& clients) {
  std::lock_guard lk(state_mu_);
  auto it = state_.subscribers.find(id);
  if (it == state_.subscribers.end()) return;
  for (const auto& [client, clock] : clients) it->second.announced[client] = clock;
}

void WarmSession::drop_subscriber(SubscriberId id) {
  std::optional<Subscriber> gone;
  std::lock_guard lk(state_mu_);
  auto it = state_.subscribers.find(id);
  if (it == state_.subscribers.end()) return;
  gone.emplace(std::move(it->second));
  state_.subscribers.erase(it);
}

void WarmSession::clear_subscribers() {
  std::unordered_map<SubscriberId, Subscriber> gone;
  std::lock_guard lk(state_mu_);
  gone.swap(state_.subscribers);
}

std::size_t WarmSession::subscriber_count() const {
  std::lock_guard lk(state_mu_);
  return state_.subscribers.size();
}

// ---------------------------------------------------------------------------
// awareness

void merge_awareness(AwarenessMap& map, ByteView payload) {
  protocol::AwarenessEntries entries = protocol::decode_awareness_update(payload);
  json::ReadOptions opts;
  // A value nested 128 levels deep counts as unparsable.
  opts.max_depth = 127;
  for (const protocol::AwarenessEntry& e : entries.entries) {
    auto it = map.find(e.client);
    if (it != map.end() && it->second.clock > e.clock) continue;
    auto parsed = json::parse(e.state, opts);
    if (!parsed || parsed->is_null()) {
      map.erase(e.client);
      continue;
    }
    map.insert_or_assign(e.client, AwarenessState{e.clock, std::move(*parsed)});
  }
}

void WarmSession::merge_service_awareness(ByteView payload) {
  std::lock_guard lk(awareness_mu_);
  merge_awareness(awareness_, payload);
}

AwarenessMap WarmSession::awareness_snapshot() const {
  std::lock_guard lk(awareness_mu_);
  return awareness_;
}

std::vector<json::Value> WarmSession::list_peers() const {
  std::vector<json::Value> out;
  std::lock_guard lk(awareness_mu_);
  for (const auto& [client, entry] : awareness_) {
    const json::Object* o = entry.state.as_object();
    if (!o) continue;
    auto u = o->find("user");
    if (u != o->end() && u->second.is_object()) out.push_back(u->second);
  }
  return out;
}

// ---------------------------------------------------------------------------
// views

protocol::Result<std::string> WarmSession::read_surface_text() {
  auto structured = [&] {
    return make_error(ErrorCode::invalid_op,
                      qm::fill("cannot {} on the {} document: it holds structured data, not text", "read text", kind_));
  };
  std::optional<std::string_view> root = protocol::canonical_text_kind_name(kind_);
  if (!root) return structured();
  {
    std::shared_lock lk(doc_mu_);
    std::optional<ycrdt::TypeRef> t = doc_.root(*root);
    if (!t) return std::string();
    if (t->kind() == ycrdt::TypeKind::Text) {
      auto txn = doc_.read_txn();
      return t->as_text().to_string(txn);
    }
    if (t->kind() != ycrdt::TypeKind::Undefined) return structured();
  }
  // A root that arrived in an update but was never asked for as a type: give
  // it its text type (a change to the document's bookkeeping, so exclusive).
  std::unique_lock lk(doc_mu_);
  auto text = doc_.get_text(*root);
  if (!text) return structured();
  auto txn = doc_.read_txn();
  return text->to_string(txn);
}

std::string WarmSession::document_fingerprint() const {
  std::uint64_t clocks = 0;
  Bytes state_vector;
  {
    std::shared_lock lk(doc_mu_);
    clocks = doc_.state_clock_sum();
    {
      std::lock_guard kept(fingerprint_mu_);
      if (!fingerprint_.empty() && fingerprint_clocks_ == clocks) return fingerprint_;
    }
    state_vector = doc_.encode_state_vector();
  }
  std::string fingerprint = fingerprint_of(state_vector);
  // Another reader may have kept a later one meanwhile; either is right for
  // its own clock sum, which the next read compares again.
  std::lock_guard kept(fingerprint_mu_);
  fingerprint_clocks_ = clocks;
  fingerprint_ = fingerprint;
  return fingerprint;
}

}  // namespace qm::session
