// The upstream task of a warm session: connect, sync exchange, apply and
// forward, drain the outage queue, classify failures, back off, end on a
// final refusal.
#include "qm/session/upstream.hpp"

#include "qm/json/fill.hpp"
#include "qm/protocol/refusal.hpp"
#include "qm/protocol/sync.hpp"
#include "qm/protocol/text.hpp"
#include "qm/runtime/offload.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/protocol/fingerprint.hpp"
#include "qm/session/manager.hpp"
#include "qm/session/warm.hpp"
#include "qm/transport/transport.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <type_traits>
#include <variant>

namespace qm::session {

using protocol::ErrorCode;
using transport::LinkError;

FailureClass classify_failure(const LinkError& e, bool refused_once) {
  if (e.transient) return FailureClass::transient;
  if (e.close) {
    switch (*e.close) {
      case 1001:
      case 1006:
      case 1011:
      case 1012:
      case 1013:
      case 1014:
      case 4503:
        return FailureClass::transient;
      default:
        break;
    }
  }
  if (e.status && (*e.status == 502 || *e.status == 503 || *e.status == 504)) return FailureClass::transient;
  if (e.status == std::optional<std::uint16_t>(403) || e.close == std::optional<std::uint16_t>(4403)) {
    std::string reason = protocol::close_reason_text(e.detail);
    if (reason == "could not verify access" || reason == "power levels unreadable") return FailureClass::transient;
  }
  if (!e.status && !e.close) return FailureClass::transient;
  if (e.close == std::optional<std::uint16_t>(4403)) {
    if (e.detail == "no longer a member") return FailureClass::final;
    if (!refused_once) return FailureClass::refused_once;
  }
  return FailureClass::final;
}

runtime::Nanos backoff_delay(std::uint32_t attempt, runtime::Nanos base, runtime::Nanos max) {
  const std::uint32_t shift = std::min<std::uint32_t>(attempt, 16);
  runtime::Nanos d = runtime::saturating_mul(base, std::uint64_t{1} << shift);
  return std::min(d, max);
}

std::string format_delay_seconds(runtime::Nanos d) {
  if (d.count() < 0) d = runtime::Nanos(0);
  const auto total = static_cast<std::uint64_t>(d.count());
  std::string out = std::to_string(total / 1'000'000'000u);
  std::uint64_t frac = total % 1'000'000'000u;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 9 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 's';
  return out;
}

std::string describe_link_error(const LinkError& e) {
  if (e.status) return qm::fill("HTTP {}: {}", *e.status, e.detail);
  if (e.close) return protocol::explain_upstream_close(e.view());
  if (!e.message.empty()) return e.message;
  return "no answer";
}

namespace {

struct Failure {
  LinkError error;
  std::string text;
};

// The failure of a link that ended without saying why.
LinkError default_link_failure() { return LinkError("", "", std::nullopt, 1006, false); }

void log_line(const std::weak_ptr<SessionManager>& manager, std::string_view line) {
  if (auto m = manager.lock()) m->log(line);
}

// Keeps `connected` true only while the link is up, also when the task is
// aborted in the middle of a link; the peers' awareness goes with the link.
class ConnectedScope {
 public:
  ConnectedScope(WarmSession& s, const transport::UpstreamLink& link) : s_(s) {
    s_.mark_connected(link.via_realtime, link.backlog);
  }
  ~ConnectedScope() {
    s_.mark_disconnected();
    s_.forget_service_awareness();
  }
  ConnectedScope(const ConnectedScope&) = delete;
  ConnectedScope& operator=(const ConnectedScope&) = delete;

 private:
  WarmSession& s_;
};

// What one message of the service did to the link.
enum class Handled {
  other,
  synced,       // a sync step 2 applied: the link has synced
  unapplied,    // an update did not apply: the document is incomplete
  unappliable,  // the service's whole document (a sync step 2) did not apply
  unchanged,    // the service's document is still the one that did not apply
};

// Least time between two probes of one link: a steady stream of small
// writes is confirmed a few times a second, not write by write (each probe
// costs the service a sync step 2 and this side a state vector and its
// apply). While the writes are only in memory and no stop waits for them,
// once a second is enough: the probe then only spares a later stop work.
constexpr std::chrono::milliseconds PROBE_GAP{50};
constexpr std::chrono::milliseconds PROBE_GAP_RELAXED{1000};

// A state vector from the service this long (some ten thousand clients) is
// read off the worker: its reading takes the worker's other tasks' time.
constexpr std::size_t LONG_STATE_VECTOR_BYTES = 64 * 1024;

// What one link knows of its sync exchanges with the service.
struct LinkSync {
  std::weak_ptr<SessionManager> manager;
  // This side's sync step 1s waiting for their step 2, oldest first (the
  // service answers in order): none for the link's first one, a probe of
  // what the service holds for the others.
  std::deque<std::optional<KeptProbe>> asked;
  // The link answered the service's sync step 1: the service has been sent
  // everything the document held then, whatever earlier links lost. Only
  // then can a probe's answer confirm writes handed to earlier links.
  bool caught_up = false;
  // The fingerprint of the service's state vector from its sync step 1 on
  // this link (the service writes a state vector in one order, so equal
  // bytes are an equal state): all a later link compares, whatever the
  // length of the message.
  std::optional<std::string> service_state;
  // This side's first sync step 1 waits for the service's: asking for a
  // document already known not to apply would only fetch it again.
  bool holding = false;
  // The fingerprint of the service's state vector when its document last
  // failed to apply.
  std::optional<std::string> stuck_at;
  // The fingerprint of the service's answer to a sync step 1 of its own
  // state vector: nothing beyond that state but the service's deletions (and what
  // it holds pending). A deletion leaves the state vector as it was, so an
  // unchanged vector is taken for an unchanged document only while this
  // answer is the same too. None until asked.
  std::optional<std::string> stuck_answer;
  // The service's sync step 1 while that answer is awaited: answered once
  // the document proves changed.
  std::optional<transport::LinkFrame> checking;
};

// The failure that ends a link after an update from the service did not
// apply; reconnecting asks the service for everything again.
LinkError unapplied_failure() {
  return LinkError("", "an update from the service could not be applied", std::nullopt, std::nullopt, true);
}

// The failure that ends a link whose service still has the document that
// did not apply.
LinkError unchanged_failure() {
  return LinkError("", "the service's copy still holds the update that could not be applied", std::nullopt,
                   std::nullopt, true);
}

// Applies an update of the service; a large one, or any to a large
// document, on the offload pool (it may hold a thread for long).
runtime::Awaitable<bool> apply_from_service(WarmSession& s, ByteView update) {
  co_return co_await offload_long_work(s, s.apply_is_long(update.size()),
                                       [&s, update] { return s.apply_peer_update(update); });
}

// Hands a message of the service to the local peers as it came. A large one
// (a document of megabytes) is freed off the worker once they are done
// with it.
void share_frame(WarmSession& s, const runtime::Executor& here, transport::LinkFrame frame) {
  const bool large = frame.size() >= LARGE_DOCUMENT_BYTES;
  auto shared = std::make_shared<const Bytes>(std::move(frame));
  s.fan_out_shared(shared);
  if (large) runtime::release_on_pool(here, std::move(shared));
}

// One message of the service.
runtime::Awaitable<Handled> handle_service_message(WarmSession& s, transport::UpstreamLink& link,
                                                   transport::LinkFrame frame, LinkSync& sync) {
  const runtime::Executor here = co_await boost::asio::this_coro::executor;
  auto decoded = protocol::decode_sync_message(frame);
  if (!decoded) co_return Handled::other;  // undecodable: neither applied nor forwarded
  const protocol::SyncMessage& m = *decoded;

  if (sync.checking) {
    if (const auto* answer = std::get_if<protocol::SyncStep2>(&m)) {
      std::string seen = protocol::fingerprint_of(answer->payload);
      if (seen == sync.stuck_answer) co_return Handled::unchanged;
      // Changed, or not known (the first look since the failure): ask for
      // the document, then answer the service's step 1.
      sync.stuck_answer = std::move(seen);
      transport::LinkFrame step1 = std::move(*sync.checking);
      sync.checking.reset();
      sync.holding = false;
      sync.asked.emplace_back();
      (void)co_await link.send(protocol::encode_sync_step1(s.encode_state_vector()));
      co_return co_await handle_service_message(s, link, std::move(step1), sync);
    }
  } else if (sync.holding) {
    const auto* step1 = std::get_if<protocol::SyncStep1>(&m);
    if (step1 && sync.stuck_at) {
      const ByteView payload = step1->payload;
      const std::string now =
          co_await runtime::offload_if(payload.size() >= LONG_STATE_VECTOR_BYTES, [payload] { return protocol::fingerprint_of(payload); });
      if (now == *sync.stuck_at) {
        // The same state vector: ask for what the service holds beyond it.
        (void)co_await link.send(protocol::encode_sync_step1(step1->payload));
        sync.checking = std::move(frame);
        co_return Handled::other;
      }
    }
    // A changed document, or a service that does not say: ask for it.
    sync.stuck_answer.reset();
    sync.holding = false;
    sync.asked.emplace_back();
    // A refused hand-over shows as the link's end at the next event.
    (void)co_await link.send(protocol::encode_sync_step1(s.encode_state_vector()));
  }

  if (const auto* step1 = std::get_if<protocol::SyncStep1>(&m)) {
    // The state vector is read as the answer is written, keeping only the
    // clients the document knows (a step 1 may name millions of them), and
    // off the worker when the message or the document is long.
    const ByteView payload = step1->payload;
    struct Answer {
      std::string fingerprint;
      std::optional<Bytes> update;
    };
    auto encode = [&s, payload] {
      Answer a;
      a.fingerprint = protocol::fingerprint_of(payload);
      DocReadLock doc = s.read_doc();
      if (auto update = doc.doc().encode_state_as_update(payload)) a.update = std::move(update.value());
      return a;
    };
    Answer a = co_await offload_long_work(s, s.is_large() || payload.size() >= LONG_STATE_VECTOR_BYTES, encode);
    if (payload.size() >= LARGE_DOCUMENT_BYTES) runtime::release_on_pool(here, std::move(frame));
    if (!a.update) co_return Handled::other;
    sync.service_state = std::move(a.fingerprint);
    // A refused hand-over shows as the link's end at the next event.
    Bytes answer = protocol::encode_sync_step2(*a.update);
    if (co_await link.send(std::move(answer))) sync.caught_up = true;
    co_return Handled::other;
  }
  std::optional<KeptProbe> probe;
  if (std::holds_alternative<protocol::SyncStep2>(m) && !sync.asked.empty()) {
    probe = std::move(sync.asked.front());
    sync.asked.pop_front();
  }
  if (probe) {
    // The answer to a probe: the service has read every write the probe
    // covers. What it adds came in the service's own updates before it, so
    // it is neither announced nor forwarded.
    const bool applied = co_await apply_from_service(s, std::get<protocol::SyncStep2>(m).payload);
    if (!applied) {
      s.mark_incomplete();
      co_return Handled::unapplied;
    }
    if (s.confirm_kept(*probe))
      log_line(sync.manager, qm::fill("session: {} ({}) sent the changes kept by an earlier run",
                                      protocol::log_text(s.room()), s.kind()));
    co_return Handled::other;
  }
  if (const auto* step2 = std::get_if<protocol::SyncStep2>(&m)) {
    // A state the document could not take is never published as Live; the
    // service's document itself holds what does not apply.
    const bool applied = co_await apply_from_service(s, step2->payload);
    if (!applied) {
      s.mark_incomplete(true);
      co_return Handled::unappliable;
    }
    s.mark_complete();
    // Announced before Live: an open that waited for Live answers with this
    // state, so a watch begun after it must not report the sync as a change.
    s.announce_change(ChangeOrigin::remote);
    s.publish_status(SessionStatus::live());
    share_frame(s, here, std::move(frame));
    co_return Handled::synced;
  }
  if (const auto* update = std::get_if<protocol::SyncUpdate>(&m)) {
    const bool applied = co_await apply_from_service(s, update->payload);
    // Local peers take the update whatever this document made of it.
    share_frame(s, here, std::move(frame));
    if (!applied) {
      s.mark_incomplete();
      co_return Handled::unapplied;
    }
    s.announce_change(ChangeOrigin::remote);
    co_return Handled::other;
  }
  if (const auto* aw = std::get_if<protocol::AwarenessMessage>(&m)) s.merge_service_awareness(aw->payload);
  // Awareness (whatever the merge did) and unknown messages go to everyone.
  share_frame(s, here, std::move(frame));
  co_return Handled::other;
}

// Why the link ended, once the pump refused a frame: the pump queues its
// reason (a close code, a refusal) after what it read before and only then
// lets go of the link, so the reason is already waiting. What came before it
// is handled as usual; a pump that ended without a word counts as 1006.
runtime::Awaitable<LinkError> reason_after_refused_frame(WarmSession& s, transport::UpstreamLink& link,
                                                         std::uint32_t& attempt, LinkSync& sync) {
  while (std::optional<transport::LinkEvent> event = link.incoming.try_recv()) {
    if (auto* frame = std::get_if<transport::LinkFrame>(&*event)) {
      if (co_await handle_service_message(s, link, std::move(*frame), sync) == Handled::synced) attempt = 0;
      continue;
    }
    co_return std::get<LinkError>(std::move(*event));
  }
  co_return default_link_failure();
}

// The link holds as much unwritten as the session allows.
bool link_full(const WarmSession& s, const transport::UpstreamLink& link) {
  return link.backlog &&
         (link.backlog->messages() >= s.backlog_frames() || link.backlog->bytes() >= s.backlog_bytes());
}

// Runs one connected link until it is lost; answers the failure. The
// backoff restarts (`attempt` = 0) only once the link has synced: a service
// that accepts connections and then fails every one of them (a document it
// cannot send, a crash on open) must still be retried at a growing
// distance, not every two seconds.
runtime::Awaitable<Failure> run_link(WarmSession& s, transport::UpstreamLink link, std::uint32_t& attempt,
                                     const std::weak_ptr<SessionManager>& manager,
                                     std::optional<std::string>& stuck_at,
                                     std::optional<std::string>& stuck_answer) {
  std::optional<LinkError> lost;
  const runtime::Executor here = co_await boost::asio::this_coro::executor;
  runtime::Deadline probe_due(here);
  std::optional<runtime::TimePoint> last_probe;
  LinkSync sync;
  sync.manager = manager;
  sync.stuck_at = stuck_at;
  sync.stuck_answer = stuck_answer;
  sync.holding = s.stuck() && stuck_at.has_value();
  {
    ConnectedScope connected(s, link);
    if (!sync.holding) {
      Bytes step1 = protocol::encode_sync_step1(s.encode_state_vector());
      sync.asked.emplace_back();
      const bool handed = co_await link.send(std::move(step1));
      if (!handed) lost = co_await reason_after_refused_frame(s, link, attempt, sync);
    }
    while (!lost) {
      // Drain the outage queue first, oldest frame first, as far as the link
      // takes it: while its backlog is over the bound the frames stay here,
      // counted, and further writes take the outage path.
      const bool full = link_full(s, link);
      if (std::optional<OutboundFrame> frame = full ? std::nullopt : s.pop_outbound()) {
        // A copy goes out, so the frame itself can be put back. A large
        // frame (a 16 MiB append) is copied and freed on the offload pool:
        // writing and unmapping megabytes takes milliseconds from the
        // worker's other tasks.
        const bool large = frame->bytes.size() >= LARGE_DOCUMENT_BYTES;
        Bytes copy = co_await runtime::offload_if(large, [&] { return frame->bytes; });
        const bool accepted = co_await link.send(std::move(copy));
        if (accepted) {
          if (large) runtime::release_on_pool(here, std::move(*frame));
          continue;
        }
        // The pump has ended: the frame goes back to the front, untouched.
        s.push_front_outbound(std::move(*frame));
        lost = co_await reason_after_refused_frame(s, link, attempt, sync);
        break;
      }
      // Every write handed over: ask the service to confirm what it holds,
      // one question at a time and at most one per PROBE_GAP.
      if (!full && sync.caught_up && sync.asked.empty() && !probe_due.armed()) {
        const runtime::TimePoint now = runtime::Clock::now();
        const runtime::Nanos gap = s.kept_urgent() ? runtime::Nanos(PROBE_GAP) : runtime::Nanos(PROBE_GAP_RELAXED);
        if (last_probe && now - *last_probe < gap) {
          if (s.has_unconfirmed()) probe_due.expires_at(*last_probe + gap);
        } else if (std::optional<KeptProbe> probe = s.kept_probe()) {
          last_probe = now;
          Bytes ask = protocol::encode_sync_step1(probe->state);
          sync.asked.push_back(std::move(probe));
          if (co_await link.send(std::move(ask))) continue;
          lost = co_await reason_after_refused_frame(s, link, attempt, sync);
          break;
        }
      }
      runtime::Notify& wake = full ? link.backlog->written : s.outbound_notify();
      std::size_t which = co_await runtime::select(wake, link.incoming, probe_due);
      if (which == 0) {
        wake.try_take();
        // A write or a stop may shorten the wait for the next probe.
        probe_due.disarm();
        continue;
      }
      if (which == 2) {
        probe_due.disarm();
        continue;
      }
      std::optional<transport::LinkEvent> event = link.incoming.try_recv();
      if (!event) {
        if (link.incoming.finished()) lost = default_link_failure();
        continue;
      }
      if (auto* frame = std::get_if<transport::LinkFrame>(&*event)) {
        const Handled handled = co_await handle_service_message(s, link, std::move(*frame), sync);
        if (handled == Handled::synced) {
          attempt = 0;
          stuck_at.reset();
          stuck_answer.reset();
        }
        // The link ends and the next one syncs the whole document again;
        // until then local writes are refused. When the whole document did
        // not apply, the next links first look whether it changed.
        if (handled == Handled::unapplied) lost = unapplied_failure();
        if (handled == Handled::unappliable) {
          stuck_at = sync.service_state;
          stuck_answer = sync.stuck_answer;
          lost = unapplied_failure();
        }
        if (handled == Handled::unchanged) lost = unchanged_failure();
        continue;
      }
      lost = std::get<LinkError>(std::move(*event));
    }
    // `connected` is cleared here, before the link is dropped.
  }
  // Dropping the link closes its outgoing queue: the pump closes the socket.
  link = transport::UpstreamLink();
  std::string text = describe_link_error(*lost);
  co_return Failure{std::move(*lost), std::move(text)};
}

}  // namespace

runtime::Awaitable<void> run_upstream(std::shared_ptr<WarmSession> session, std::weak_ptr<SessionManager> manager) {
  WarmSession& s = *session;
  // The changes an earlier daemon kept, before the first link asks for
  // anything: read, merged and applied on the offload pool, counted as long
  // work (a file of many megabytes must not hold a worker).
  if (s.keeps_changes()) {
    const std::size_t restored = co_await offload_long_work(s, true, [&s] { return s.restore_kept(); });
    if (restored != 0)
      log_line(manager, qm::fill("session: {} ({}) has {} update(s) kept by an earlier run; sending them",
                                 protocol::log_text(s.room()), protocol::log_text(s.kind()), restored));
  }
  std::uint32_t attempt = 0;
  bool refused_once = false;
  std::optional<std::string> stuck_at;
  std::optional<std::string> stuck_answer;
  for (;;) {
    // Cycle start: the manager is looked up again; the task never keeps it.
    std::shared_ptr<transport::Connector> connector;
    runtime::Nanos base{};
    runtime::Nanos max{};
    runtime::Nanos max_stuck{};
    SleepFn sleep;
    {
      auto m = manager.lock();
      if (!m) co_return;
      connector = m->connector();
      base = m->settings().backoff_base;
      max = m->settings().backoff_max;
      max_stuck = m->settings().backoff_max_stuck;
      sleep = m->settings().sleep;
    }
    if (!sleep) sleep = [](runtime::Nanos d) { return runtime::sleep_for(d); };

    Failure failure;
    {
      std::string room = s.room();
      std::string kind = s.kind();
      transport::ConnectResult r = co_await connector->connect(std::move(room), std::move(kind));
      if (!r) {
        failure.text = transport::describe_connect_error(r.error());
        failure.error = r.error().link_error();
      } else {
        failure = co_await run_link(s, std::move(r.value()), attempt, manager, stuck_at, stuck_answer);
      }
    }
    connector.reset();

    s.publish_status(SessionStatus::down());
    switch (classify_failure(failure.error, refused_once)) {
      case FailureClass::transient: {
        if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
        // The service's document does not apply: look again less and less
        // often, until it has changed.
        const runtime::Nanos delay = backoff_delay(attempt, base, s.stuck() ? std::max(max, max_stuck) : max);
        s.mark_lost(failure.text);
        log_line(manager, qm::fill("session: {} ({}) lost: {}; reconnecting in {}", protocol::log_text(s.room()),
                                   protocol::log_text(s.kind()), protocol::log_text(failure.text),
                                   format_delay_seconds(delay)));
        co_await sleep(delay);
        break;
      }
      case FailureClass::refused_once:
        refused_once = true;
        log_line(manager, qm::fill("session: {} ({}) refused once, retrying: {}", protocol::log_text(s.room()),
                                   protocol::log_text(s.kind()), protocol::log_text(failure.text)));
        co_await sleep(base);
        break;
      case FailureClass::final: {
        log_line(manager, qm::fill("session: {} ({}) refused: {}", protocol::log_text(s.room()),
                                   protocol::log_text(s.kind()), protocol::log_text(failure.text)));
        s.clear_subscribers();
        ErrorBody body = protocol::make_error(ErrorCode::refused, failure.text);
        body.retryable = false;
        body.status = failure.error.status;
        body.close = failure.error.close;
        s.publish_status(SessionStatus::ended(std::move(body)));
        co_return;
      }
    }
  }
}

}  // namespace qm::session
