// The changed, status and mentions watch tasks; see watch_tasks.hpp.
#include "qm/ipc/ops/watch_tasks.hpp"

#include <boost/asio/this_coro.hpp>

#include "qm/ipc/ops/mentions.hpp"
#include "qm/json/write.hpp"
#include "qm/runtime/offload.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/timer.hpp"

namespace qm::ipc {

using runtime::Awaitable;
using runtime::BroadcastStatus;
using session::ChangeOrigin;

namespace {

json::Object event_base(std::string_view name, std::uint64_t sub, const std::string& handle) {
  json::Object event;
  event.emplace("event", json::Value(name));
  event.emplace("handle", json::Value(handle));
  event.emplace("sub", json::Value(sub));
  return event;
}

// Feeds `burst` the further changes (a lag included) until it settles:
// its origin, or nothing when the broadcast closed meanwhile.
Awaitable<std::optional<ChangeOrigin>> settle_quiet(session::ChangeBroadcast::Receiver& changes,
                                                    ChangeBurst& burst) {
  runtime::Deadline quiet(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (std::optional<ChangeOrigin> origin = burst.step(runtime::Clock::now())) co_return origin;
    quiet.expires_at(burst.next());
    if (co_await runtime::select(quiet, changes) == 0) continue;
    runtime::BroadcastRecv<session::Change> next = changes.try_recv();
    switch (next.status) {
      case BroadcastStatus::closed:
        co_return std::nullopt;
      case BroadcastStatus::empty:
        continue;
      case BroadcastStatus::lagged:
        burst.changed(runtime::Clock::now(), true);
        break;
      case BroadcastStatus::item:
        burst.changed(runtime::Clock::now(), next.item->origin == ChangeOrigin::remote);
        break;
    }
  }
}

}  // namespace

void ChangeBurst::changed(runtime::TimePoint now, bool remote) {
  if (!settling_) remote_ = false;
  settling_ = true;
  remote_ = remote_ || remote;
  last_ = now;
}

std::optional<ChangeOrigin> ChangeBurst::step(runtime::TimePoint now) {
  if (!settling_ || now < next()) return std::nullopt;
  settling_ = false;
  return remote_ ? ChangeOrigin::remote : ChangeOrigin::local;
}

json::Value changed_event(std::uint64_t sub, const std::string& handle, ChangeOrigin origin, std::string fingerprint) {
  json::Object event = event_base("surface.changed", sub, handle);
  event.emplace("origin", json::Value(session::change_origin_text(origin)));
  event.emplace("sv", json::Value(std::move(fingerprint)));
  return json::Value(std::move(event));
}

json::Value status_event(std::uint64_t sub, const std::string& handle, bool up, std::uint64_t queued,
                         bool incomplete) {
  json::Object event = event_base("surface.status", sub, handle);
  if (incomplete) event.emplace("incomplete", json::Value(true));
  event.emplace("queued", json::Value(queued));
  event.emplace("state", json::Value(up ? "up" : "down"));
  return json::Value(std::move(event));
}

json::Value mention_event(std::uint64_t sub, const std::string& handle, json::Value item) {
  json::Object event = event_base("surface.mention", sub, handle);
  event.emplace("item", std::move(item));
  return json::Value(std::move(event));
}

std::map<std::string, json::Value> awareness_peers(const session::WarmSession& surface) {
  return peers_by_who(surface.list_peers());
}

ChangedFanout::ChangedFanout(std::string handle, std::shared_ptr<session::WarmSession> surface,
                             std::shared_ptr<runtime::TimerClock> clock)
    : handle_(std::move(handle)),
      surface_(std::move(surface)),
      clock_(std::move(clock)),
      doorbell_(surface_->subscribe_changes()) {}

void ChangedFanout::join(std::shared_ptr<EventSink> sink, runtime::Nanos settle) {
  // The receiver is taken under the lock: a change it sees either rang the
  // doorbell before the task's next step, which then finds this watch, or
  // rings it later.
  std::lock_guard lock(mu_);
  const std::uint64_t sub = sink->sub();
  std::uint64_t remotes = 0;
  session::ChangeBroadcast::Receiver changes = surface_->subscribe_changes(&remotes);
  watches_.insert_or_assign(sub, Watch{std::move(sink), std::move(changes), ChangeFeed(remotes), ChangeBurst(settle)});
}

void ChangedFanout::leave(std::uint64_t sub) {
  std::optional<Watch> gone;
  std::lock_guard lock(mu_);
  auto it = watches_.find(sub);
  if (it == watches_.end()) return;
  gone.emplace(std::move(it->second));
  watches_.erase(it);
}

bool ChangedFanout::empty() const {
  std::lock_guard lock(mu_);
  return watches_.empty();
}

ChangedFanout::Stepped ChangedFanout::step(runtime::TimePoint now) {
  // The watches are stepped under the lock; their events are written and
  // queued after it (a refused event may end its subscription at once,
  // which leaves this fan-out).
  Stepped out;
  std::lock_guard lock(mu_);
  std::size_t budget = CHANGES_PER_STEP;
  // Round the watches from where the last step ran out of budget, so that
  // every watch gets its changes taken in turn.
  auto first = watches_.lower_bound(resume_at_);
  if (first == watches_.end()) first = watches_.begin();
  auto it = first;
  for (std::size_t visited = 0, count = watches_.size(); visited < count; ++visited) {
    if (it == watches_.end()) it = watches_.begin();
    if (budget == 0) {
      // The next step, straight after the other tasks' turn, starts here
      // (and steps the bursts of the watches not visited).
      resume_at_ = it->first;
      out.more = true;
      break;
    }
    Watch& watch = it->second;
    // Each change is stepped on its own, as it would be when it came
    // alone: without settling, every change is an event.
    bool ended = false;
    for (std::size_t taken = 0; !ended; ++taken) {
      if (budget == 0 || taken == CHANGES_PER_WATCH) {
        out.more = true;
        break;
      }
      runtime::BroadcastRecv<session::Change> change = watch.changes.try_recv();
      if (change.status == BroadcastStatus::empty) break;
      if (change.status == BroadcastStatus::closed) {
        ended = true;
        break;
      }
      --budget;
      watch.feed.took(change, [&](bool remote) {
        watch.burst.changed(now, remote);
        if (std::optional<ChangeOrigin> origin = watch.burst.step(now)) out.due.push_back(Due{watch.sink, *origin});
      });
    }
    if (ended) {
      it = watches_.erase(it);
      continue;
    }
    if (std::optional<ChangeOrigin> origin = watch.burst.step(now)) out.due.push_back(Due{watch.sink, *origin});
    if (watch.burst.settling()) {
      out.next = out.next ? std::min(*out.next, watch.burst.next()) : watch.burst.next();
    }
    ++it;
  }
  return out;
}

void ChangedFanout::deliver(const std::vector<Due>& due, const std::string& fingerprint) {
  // A watch whose event is refused sends nothing more, and leaves.
  std::vector<std::uint64_t> refused;
  for (const Due& event : due) {
    const std::uint64_t sub = event.sink->sub();
    // (The events of one watch come together.)
    if (!refused.empty() && refused.back() == sub) continue;
    if (!event.sink->push_text(json::write(changed_event(sub, handle_, event.origin, fingerprint)))) {
      refused.push_back(sub);
    }
  }
  for (std::uint64_t sub : refused) leave(sub);
}

Awaitable<void> ChangedFanout::run(std::shared_ptr<ChangedFanout> self) {
  for (;;) {
    // The doorbell first, then the watches (see join).
    bool ended = false;
    for (;;) {
      const BroadcastStatus rang = self->doorbell_.try_recv().status;
      if (rang == BroadcastStatus::empty) break;
      if (rang == BroadcastStatus::closed) {
        ended = true;
        break;
      }
    }
    Stepped stepped = self->step(self->clock_->now());
    if (!stepped.due.empty()) {
      // Every event of one step carries the same "sv": the document as it
      // is now, worked out without waiting on this worker for a write that
      // holds the document.
      const std::string fingerprint = co_await session::fingerprint_when_free(self->surface_);
      self->deliver(stepped.due, fingerprint);
    }
    // The watches have taken what was left and seen the end too.
    if (ended && !stepped.more) co_return;
    if (stepped.more) {
      // Changes come faster than they are stepped: the rest after the other
      // tasks of this thread had their turn.
      co_await runtime::sleep_for(runtime::Nanos::zero());
      continue;
    }
    // Until a change rings or the earliest burst settles.
    if (stepped.next) {
      co_await runtime::until_ready(self->doorbell_, self->clock_->sleep_until(*stepped.next));
    } else {
      co_await runtime::select(self->doorbell_);
    }
  }
}

Awaitable<void> run_status_watch(WatchTarget target, session::StatusWatch::Receiver status, bool up) {
  // A surface that turns incomplete while already down (a failed resync) is
  // told as well.
  bool incomplete = target.surface->incomplete();
  while (co_await status.changed()) {
    const session::SessionStatus now = status.get_and_update();
    if (now.is_ended()) co_return;
    const bool now_up = now.is_live();
    const bool now_incomplete = target.surface->incomplete();
    if (now_up == up && now_incomplete == incomplete) continue;
    up = now_up;
    incomplete = now_incomplete;
    if (!target.sink->push_event(
            status_event(target.sub, target.handle, up, target.surface->queued_writes(), incomplete))) {
      co_return;
    }
  }
}

namespace {

Awaitable<void> mentions_loop(WatchTarget target, std::vector<std::string> names, runtime::Nanos settle,
                              session::ChangeBroadcast::Receiver changes, std::string snapshot,
                              std::map<std::string, json::Value> peers) {
  runtime::Interval ticks(co_await boost::asio::this_coro::executor, MENTIONS_INTERVAL,
                          runtime::FirstTick::immediately);
  // The origin does not matter here, only the quiet.
  ChangeBurst burst(settle);

  for (;;) {
    if (co_await runtime::select(ticks, changes) == 0) {
      ticks.try_tick();
    } else {
      runtime::BroadcastRecv<session::Change> item = changes.try_recv();
      if (item.status == BroadcastStatus::closed) co_return;
      if (item.status == BroadcastStatus::empty) continue;
      burst.changed(runtime::Clock::now(), false);
      if (!co_await settle_quiet(changes, burst)) co_return;
    }

    // The mentions among the lines added since the last look; the text of a
    // large document is read and compared off the worker.
    auto mentioned = [&] {
      std::vector<json::Value> found_lines;
      if (auto text = target.surface->read_surface_text()) {
        for (std::string_view line : added_lines(snapshot, *text)) {
          if (!line_mentions(line, names)) continue;
          json::Object found;
          found.emplace("kind", json::Value("mention"));
          found.emplace("text", json::Value(line));
          found.emplace("where", json::Value("text"));
          found_lines.emplace_back(std::move(found));
        }
        snapshot = std::move(*text);
      }
      return found_lines;
    };
    std::vector<json::Value> items =
        co_await session::offload_long_work(*target.surface, target.surface->is_large(), mentioned);
    std::map<std::string, json::Value> now = awareness_peers(*target.surface);
    auto peer_item = [](std::string_view kind, const std::string& who, const json::Value& user) {
      json::Object found;
      found.emplace("kind", json::Value(kind));
      const json::Value* name = user.find("name");
      found.emplace("name", name != nullptr ? *name : json::Value(nullptr));
      found.emplace("who", json::Value(who));
      return json::Value(std::move(found));
    };
    for (const auto& [who, user] : now) {
      if (!peers.count(who)) items.push_back(peer_item("peer_joined", who, user));
    }
    for (const auto& [who, user] : peers) {
      if (!now.count(who)) items.push_back(peer_item("peer_left", who, user));
    }
    peers = std::move(now);

    for (json::Value& found : items) {
      if (!target.sink->push_event(mention_event(target.sub, target.handle, std::move(found)))) co_return;
    }
  }
}

}  // namespace

// Not a coroutine itself: the text and the peers the task compares against
// are taken here, with the change receiver, so that lines and peers added
// between the subscription and the task's first run are still reported.
Awaitable<void> run_mentions_watch(WatchTarget target, std::vector<std::string> names, runtime::Nanos settle,
                                   session::ChangeBroadcast::Receiver changes, std::optional<std::string> text) {
  if (settle == runtime::Nanos::zero()) settle = MENTIONS_DEFAULT_SETTLE;
  std::string snapshot;
  if (!text) {
    if (auto read = target.surface->read_surface_text()) text = std::move(*read);
  }
  if (text) snapshot = std::move(*text);
  std::map<std::string, json::Value> peers = awareness_peers(*target.surface);
  return mentions_loop(std::move(target), std::move(names), settle, std::move(changes), std::move(snapshot),
                       std::move(peers));
}

}  // namespace qm::ipc
