// The session manager: registry, acquisition with its double check under the
// creation lock, cap eviction, the wait for the first sync, release, sweep,
// release of everything, prewarm.
#include "qm/session/manager.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/kinds.hpp"
#include "qm/protocol/text.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/session/upstream.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <unistd.h>

namespace qm::session {

using protocol::ErrorCode;
using protocol::make_error;

namespace {

// Seconds in their shortest decimal form: 10, 2.5, 0.25.
std::string shortest_seconds(const runtime::LongDuration& d) {
  std::string out = std::to_string(d.seconds);
  if (d.nanos != 0) {
    char frac[10];
    std::uint32_t n = d.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<std::size_t>(len));
  }
  return out;
}

// How often a drain looks whether writes are confirmed.
constexpr std::chrono::milliseconds KEPT_POLL{20};
// Longest wait of the kept sender for one surface's confirmation.
constexpr std::chrono::seconds KEPT_SEND_LIMIT{30};

protocol::Result<AcquiredSurface> failure(ErrorBody body) {
  return protocol::Result<AcquiredSurface>(boost::system::in_place_error, std::move(body));
}

}  // namespace

bool is_acquirable(std::string_view room, std::string_view kind) {
  return protocol::is_usable_room(room) && protocol::is_well_formed_kind(kind);
}

std::shared_ptr<SessionManager> SessionManager::create(runtime::Executor executor,
                                                       std::shared_ptr<transport::Connector> connector,
                                                       runtime::LogSink log, SessionSettings settings) {
  return std::make_shared<SessionManager>(Private{}, std::move(executor), std::move(connector), std::move(log),
                                          std::move(settings));
}

SessionManager::SessionManager(Private, runtime::Executor executor, std::shared_ptr<transport::Connector> connector,
                               runtime::LogSink log, SessionSettings settings)
    : executor_(std::move(executor)),
      connector_(std::move(connector)),
      log_(std::move(log)),
      settings_(std::move(settings)),
      outage_budget_(std::make_shared<OutageBudget>(settings_.outage_daemon_bytes)) {}

SessionManager::~SessionManager() {
  std::map<Key, std::shared_ptr<WarmSession>, std::less<>> left;
  {
    std::lock_guard lk(registry_mu_);
    left.swap(registry_);
  }
  // Without a manager the tasks can neither log nor reconnect; a connected
  // one would otherwise wait on its link for ever.
  for (auto& entry : left) entry.second->abort_upstream();
  kept_sender_.abort();
}

void SessionManager::log(std::string_view line) const {
  if (log_) log_(line);
}

runtime::Awaitable<void> SessionManager::sleep(runtime::Nanos d) const {
  if (settings_.sleep) return settings_.sleep(d);
  return runtime::sleep_for(d);
}

std::optional<std::uint64_t> SessionManager::next_client_id() const {
  if (settings_.client_ids) return settings_.client_ids();
  return std::nullopt;
}

std::shared_ptr<WarmSession> SessionManager::find_live_session(std::string_view room, std::string_view kind) const {
  std::lock_guard lk(registry_mu_);
  if (registry_.empty()) return nullptr;
  auto it = registry_.find(Key(room, kind));
  if (it == registry_.end()) return nullptr;
  if (it->second->ended_error()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<WarmSession>> SessionManager::snapshot_sessions() const {
  std::vector<std::shared_ptr<WarmSession>> out;
  std::lock_guard lk(registry_mu_);
  out.reserve(registry_.size());
  for (const auto& [key, s] : registry_) out.push_back(s);
  return out;
}

std::size_t SessionManager::session_count() const {
  std::lock_guard lk(registry_mu_);
  return registry_.size();
}

runtime::Awaitable<protocol::Result<AcquiredSurface>> SessionManager::acquire_warm_surface(
    std::string room, std::string kind, std::optional<runtime::Watch<bool>::Receiver> stop) {
  if (!is_acquirable(room, kind))
    co_return failure(make_error(ErrorCode::invalid_op, std::string(protocol::SURFACE_NAME_REFUSAL)));

  auto self = shared_from_this();
  bool reused = true;
  Holder holder;
  std::shared_ptr<WarmSession> session = hold_live_session(room, kind, holder);
  if (!session) {
    // The creation lock: its permit goes back when `guard` leaves this
    // scope, including when the task is aborted while holding or awaiting it.
    runtime::AsyncLock::Guard guard = co_await open_lock_.lock();
    session = hold_live_session(room, kind, holder);
    if (!session) {
      std::shared_ptr<WarmSession> victim;
      bool full = false;
      {
        std::lock_guard lk(registry_mu_);
        if (registry_.size() >= settings_.cap) {
          std::optional<runtime::TimePoint> oldest;
          for (const auto& [key, s] : registry_) {
            if (s->is_in_use()) continue;
            runtime::TimePoint used = s->last_used();
            if (!oldest || used < *oldest) {
              oldest = used;
              victim = s;
            }
          }
          full = victim == nullptr;
        }
      }
      if (full)
        co_return failure(make_error(ErrorCode::capped, qm::fill("the warm cap ({}) is full of surfaces in use", settings_.cap)));
      if (victim) release_unused_surface(victim, "capped");

      // A key that still maps to a session holds an ended one (its task has
      // finished; it is not closed): what it did not send is handed to the
      // new one through the kept file.
      std::shared_ptr<WarmSession> ended;
      {
        std::lock_guard lk(registry_mu_);
        if (auto it = registry_.find(Key(room, kind)); it != registry_.end()) ended = it->second;
      }
      if (ended) ended->keep_unsent();
      session = create_warm_session(self, room, kind);
      holder = session->hold();
      {
        std::lock_guard lk(registry_mu_);
        registry_.insert_or_assign(Key(room, kind), session);
      }
      log(qm::fill("session: holding {} ({})", protocol::log_text(room), protocol::log_text(kind)));
      reused = false;
    }
  }
  session->touch_session();

  // Wait for the first sync.
  auto status = session->status_receiver();
  runtime::Deadline deadline(co_await boost::asio::this_coro::executor);
  if (auto at = runtime::checked_add(runtime::Clock::now(), settings_.warm_timeout)) deadline.expires_at(*at);
  for (;;) {
    SessionStatus st = status.get_and_update();
    if (st.is_live()) co_return AcquiredSurface{session, reused, std::move(holder)};
    if (st.is_ended()) co_return failure(std::move(st.error));
    // The service's document cannot be applied: waiting changes nothing.
    if (session->stuck()) co_return failure(WarmSession::stuck_error());
    if (status.sender_gone()) co_return failure(make_error(ErrorCode::unavailable, "the surface ended"));
    if (stop && stop->get_and_update()) co_return failure(make_error(ErrorCode::unavailable, "the daemon is stopping"));
    if (deadline.expired()) break;
    if (stop) {
      co_await runtime::select(status, deadline, *stop);
    } else {
      co_await runtime::select(status, deadline);
    }
  }
  auto [last_error, lost] = session->last_failure();
  std::string message =
      last_error ? *last_error : qm::fill("the surface did not sync within {}s", shortest_seconds(settings_.warm_timeout));
  co_return failure(make_error(lost ? ErrorCode::unavailable : ErrorCode::not_synced, std::move(message)));
}

std::shared_ptr<WarmSession> SessionManager::hold_live_session(std::string_view room, std::string_view kind,
                                                              Holder& holder) const {
  std::shared_ptr<WarmSession> session = find_live_session(room, kind);
  if (!session) return nullptr;
  holder = session->hold();
  // A pass releasing unused sessions may have found it unused before the
  // hold: it is then gone from the registry, or sees the hold.
  std::lock_guard lk(registry_mu_);
  auto it = registry_.find(Key(room, kind));
  if (it != registry_.end() && it->second == session) return session;
  holder = Holder();
  return nullptr;
}

void SessionManager::release_warm_surface(const std::shared_ptr<WarmSession>& session, std::string_view reason) {
  release(session, reason, false);
}

void SessionManager::release_unused_surface(const std::shared_ptr<WarmSession>& session, std::string_view reason) {
  release(session, reason, true);
}

KeptWrites::Kept SessionManager::release(const std::shared_ptr<WarmSession>& session, std::string_view reason,
                                         bool only_unused) {
  if (!session) return KeptWrites::Kept::nothing;
  bool removed = false;
  {
    std::lock_guard lk(registry_mu_);
    auto it = registry_.find(Key(session->room(), session->kind()));
    if (it != registry_.end() && it->second == session && !(only_unused && session->is_in_use())) {
      registry_.erase(it);
      removed = true;
    }
  }
  if (!removed) return KeptWrites::Kept::nothing;
  const KeptWrites::Kept kept = session->close_session();
  log(qm::fill("session: dropped {} ({}): {}", protocol::log_text(session->room()), protocol::log_text(session->kind()),
               reason));
  // Released with changes the service does not hold (the warm cap or the
  // memory budget during an outage): they leave once it is back.
  if (kept == KeptWrites::Kept::kept) {
    std::lock_guard lk(kept_mu_);
    if (kept_sending_) {
      kept_waiting_.emplace(session->room(), session->kind());
      kept_wake_->notify_one();
    }
  }
  return kept;
}

void SessionManager::sweep_surfaces(runtime::TimePoint now) {
  const runtime::Nanos idle = runtime::to_nanos_saturating(settings_.idle);
  for (const auto& s : snapshot_sessions()) {
    if (s->ended_error()) {
      release_warm_surface(s, "ended");
      continue;
    }
    if (s->is_in_use()) continue;
    // Nobody holds it and its document cannot be made whole: its retries
    // would cost for nothing.
    if (s->stuck()) {
      release_unused_surface(s, "incomplete");
      continue;
    }
    runtime::TimePoint used = s->last_used();
    runtime::Nanos since = used < now ? std::chrono::duration_cast<runtime::Nanos>(now - used) : runtime::Nanos(0);
    if (since >= idle) release_unused_surface(s, "idle");
  }
}

SessionManager::KeptTally SessionManager::release_all_surfaces(std::string_view reason) {
  KeptTally tally;
  for (const auto& s : snapshot_sessions()) {
    switch (release(s, reason, false)) {
      case KeptWrites::Kept::kept:
        ++tally.kept;
        break;
      case KeptWrites::Kept::failed:
        tally.failed.emplace_back(s->room(), s->kind());
        break;
      case KeptWrites::Kept::nothing:
        break;
    }
  }
  return tally;
}

runtime::Awaitable<void> SessionManager::drain_kept_writes(runtime::TimePoint deadline) {
  const std::vector<std::shared_ptr<WarmSession>> sessions = snapshot_sessions();
  for (const auto& s : sessions) s->hurry_kept();
  for (;;) {
    const bool waiting = std::any_of(sessions.begin(), sessions.end(), [](const auto& s) {
      return s->connected() && s->has_unconfirmed() && !s->ended_error();
    });
    if (!waiting || runtime::Clock::now() >= deadline) co_return;
    co_await runtime::sleep_for(KEPT_POLL);
  }
}

void SessionManager::start_sending_kept(const std::vector<KeptRead>& files) {
  if (!settings_.kept) return;
  std::lock_guard lk(kept_mu_);
  for (const KeptRead& file : files)
    if (file.state == KeptFileState::usable) kept_waiting_.emplace(file.surface.room, file.surface.kind);
  if (kept_sending_) return;
  kept_sending_ = true;
  kept_sender_ = runtime::spawn(executor_, send_kept(weak_from_this(), kept_wake_), "kept sender");
}

void SessionManager::stop_sending_kept() {
  runtime::TaskHandle sender;
  {
    std::lock_guard lk(kept_mu_);
    kept_sending_ = false;
    sender = std::move(kept_sender_);
  }
  sender.abort();
}

runtime::Awaitable<SessionManager::KeptSend> SessionManager::send_kept_surface(const std::string& room,
                                                                               const std::string& kind) {
  // Sent meanwhile by a session a client opened, or set aside.
  if (::access(settings_.kept->path_of(room, kind).c_str(), F_OK) != 0) co_return KeptSend::done;
  auto acquired = co_await acquire_warm_surface(room, kind);
  if (!acquired) {
    // The service refuses the surface for good (or it is not ours to
    // open): the file stays for a person or a later daemon.
    const ErrorBody& e = acquired.error();
    if (e.code == ErrorCode::refused || e.code == ErrorCode::invalid_op || !e.retryable) {
      log(qm::fill("session: {} ({}) cannot send the changes kept for it: {}", protocol::log_text(room),
                   protocol::log_text(kind), protocol::log_text(e.message)));
      co_return KeptSend::given_up;
    }
    co_return KeptSend::later;
  }
  std::shared_ptr<WarmSession> session = acquired->session;
  // Confirmed within a bound: a link that takes the writes but never
  // answers must not hold the sender.
  // Woken by the confirmation itself, or by the surface ending.
  auto status = session->status_receiver();
  runtime::Deadline deadline(co_await boost::asio::this_coro::executor);
  deadline.expires_after(KEPT_SEND_LIMIT);
  while (session->has_unconfirmed() && !session->ended_error() && !status.sender_gone() && !deadline.expired()) {
    (void)status.get_and_update();
    co_await runtime::select(session->kept_confirmed(), status, deadline);
    (void)session->kept_confirmed().try_take();
  }
  const bool confirmed = !session->has_unconfirmed();
  acquired->holder = Holder();
  if (confirmed) release_unused_surface(session, "its kept changes were sent");
  co_return confirmed ? KeptSend::done : KeptSend::later;
}

runtime::Awaitable<void> SessionManager::send_kept(std::weak_ptr<SessionManager> weak,
                                                   std::shared_ptr<runtime::Notify> wake) {
  const runtime::Executor here = co_await boost::asio::this_coro::executor;
  std::uint32_t attempt = 0;
  for (;;) {
    std::vector<Key> keys;
    {
      auto m = weak.lock();
      if (!m) co_return;
      std::lock_guard lk(m->kept_mu_);
      keys.assign(m->kept_waiting_.begin(), m->kept_waiting_.end());
    }
    std::size_t sent = 0;
    for (const Key& key : keys) {
      auto m = weak.lock();
      if (!m) co_return;
      const KeptSend outcome = co_await m->send_kept_surface(key.first, key.second);
      if (outcome == KeptSend::later) break;  // the service is not reachable now
      if (outcome == KeptSend::done) ++sent;
      std::lock_guard lk(m->kept_mu_);
      m->kept_waiting_.erase(key);
    }
    std::size_t waiting = 0;
    {
      auto m = weak.lock();
      if (!m) co_return;
      {
        std::lock_guard lk(m->kept_mu_);
        waiting = m->kept_waiting_.size();
      }
      if (sent != 0)
        m->log(qm::fill("quillmered: sent the kept changes of {} surface(s); {} still waiting", sent, waiting));
    }
    if (waiting == 0) {
      attempt = 0;
      co_await wake->notified();
      continue;
    }
    // Tried again at a growing distance; what is released meanwhile waits
    // for the next round.
    if (sent == 0 && attempt < 16) ++attempt;
    if (sent != 0) attempt = 0;
    co_await runtime::sleep_for(backoff_delay(attempt, BACKOFF_BASE, BACKOFF_MAX));
  }
}

void SessionManager::expire_peer_awareness(runtime::TimePoint now) {
  for (const auto& s : snapshot_sessions()) s->expire_service_awareness(now);
}

runtime::Awaitable<void> prewarm_surface(std::string room, std::string kind, std::shared_ptr<SessionManager> manager) {
  (void)co_await manager->acquire_warm_surface(std::move(room), std::move(kind));
}

void sort_by_last_use(std::vector<std::shared_ptr<WarmSession>>& sessions) {
  std::vector<std::pair<runtime::TimePoint, std::shared_ptr<WarmSession>>> keyed;
  keyed.reserve(sessions.size());
  for (auto& s : sessions) keyed.emplace_back(s->last_used(), std::move(s));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) sessions[i] = std::move(keyed[i].second);
}

}  // namespace qm::session
