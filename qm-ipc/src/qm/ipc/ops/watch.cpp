// The op "watch", the event sink, and the connection's outbox and changed
// fan-outs; see watch.hpp.
#include "qm/ipc/ops/watch.hpp"

#include <cmath>

#include <boost/asio/this_coro.hpp>

#include "qm/ipc/ops/handles.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ops/watch_tasks.hpp"
#include "qm/json/fill.hpp"
#include "qm/json/write.hpp"
#include "qm/ipc/ops/connection_state.hpp"
#include "qm/runtime/offload.hpp"
#include "qm/runtime/task.hpp"
#include "qm/protocol/text.hpp"

namespace qm::ipc {

using protocol::ErrorCode;
using runtime::Awaitable;

namespace {

// Ends a subscription that overflowed (a task of its own: the caller is one
// of the subscription's tasks, which the ending aborts).
Awaitable<void> end_lagged(std::shared_ptr<Connection> connection, std::uint64_t sub) {
  end_subscription(*connection, sub, std::string("lagged"));
  co_return;
}

}  // namespace

protocol::Result<WatchArgs> read_watch_args(const json::Value& args) {
  WatchArgs out;
  const json::Value* events = args.find("events");
  const json::Array* kinds = events != nullptr ? events->as_array() : nullptr;
  bool any = false;
  if (kinds != nullptr) {
    for (const json::Value& kind : *kinds) {
      const std::string* text = kind.as_string();
      if (text == nullptr) continue;
      any = true;
      if (*text == "changed") {
        out.changed = true;
      } else if (*text == "mentions") {
        out.mentions = true;
      } else if (*text == "status") {
        out.status = true;
      } else {
        any = false;
        break;
      }
    }
  }
  if (!any) return protocol::invalid_op("`events` is a non-empty subset of changed, mentions, status");

  if (const json::Value* handles = args.find("handles")) {
    if (const json::Array* names = handles->as_array()) {
      for (const json::Value& name : *names) {
        const std::string* text = name.as_string();
        if (text == nullptr) continue;
        // Names are kept for the watch's life: their number and length are bounded.
        if (out.names.size() == MAX_WATCH_NAMES || text->size() > MAX_WATCH_NAME_BYTES) {
          return protocol::invalid_op(qm::fill("`handles` holds at most {} names of at most {} bytes", MAX_WATCH_NAMES,
                                  MAX_WATCH_NAME_BYTES));
        }
        out.names.push_back(*text);
      }
    }
  }
  if (out.mentions && out.names.empty()) return protocol::invalid_op("a mentions watch needs `handles`");

  if (const json::Value* settle = args.find("settle")) {
    const std::optional<double> seconds = settle->as_double();
    const double most = static_cast<double>(MAX_SETTLE.count());
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0 || *seconds > most) {
      return protocol::invalid_op(qm::fill("`settle` is 0 to {} seconds", MAX_SETTLE.count()));
    }
    out.settle = std::chrono::duration_cast<runtime::Nanos>(std::chrono::duration<double>(*seconds));
  }
  return out;
}

EventSink::EventSink(std::shared_ptr<EventOutbox> outbox, std::weak_ptr<Connection> connection, std::uint64_t sub)
    : outbox_(std::move(outbox)), connection_(std::move(connection)), sub_(sub) {}

bool EventSink::push_event(const json::Value& event) { return push_text(json::write(event)); }

bool EventSink::push_text(std::string text) {
  const runtime::SendStatus sent = outbox_->push(sub_, std::move(text));
  if (sent == runtime::SendStatus::sent) return true;
  // Not open any more: the subscription has ended already.
  if (sent == runtime::SendStatus::closed) return false;
  std::shared_ptr<Connection> connection = connection_.lock();
  if (!connection) return false;
  runtime::Executor executor = connection->home;
  runtime::spawn(std::move(executor), end_lagged(std::move(connection), sub_), "ipc lagged subscription").detach();
  return false;
}

std::shared_ptr<EventOutbox> connection_outbox(const std::shared_ptr<Connection>& connection,
                                               const runtime::Executor& executor) {
  auto events = op_state(*connection).events.lock();
  if (events->closed) return nullptr;
  if (!events->outbox) {
    // (Spawned under the lock: what the pump runs before its first wait
    // takes no lock of the connection's.)
    events->outbox = std::make_shared<EventOutbox>(op_state(*connection->server).events_queue);
    events->pump = runtime::spawn(executor, EventOutbox::pump(events->outbox, connection->outbound), "ipc event pump");
  }
  return events->outbox;
}

namespace {

// Adds a changed watch to its handle's fan-out, made (with its task) by the
// first; false once the teardown has begun.
bool join_changed_fanout(Connection& connection, const runtime::Executor& executor, const WatchTarget& target,
                         runtime::Nanos settle) {
  auto events = op_state(connection).events.lock();
  if (events->closed) return false;
  ConnectionEvents::Fanout& entry = events->changed[target.handle];
  if (!entry.fanout) {
    // (Spawned under the lock: with no watch yet, what the task runs before
    // its first wait queues nothing.)
    entry.fanout = std::make_shared<ChangedFanout>(target.handle, target.surface);
    entry.task = runtime::spawn(executor, ChangedFanout::run(entry.fanout), "ipc changed fan-out");
  }
  entry.fanout->join(target.sink, settle);
  return true;
}

}  // namespace

void leave_subscription_events(Connection& connection, const std::string& handle, std::uint64_t sub) {
  auto events = op_state(connection).events.lock();
  if (events->outbox) events->outbox->forget(sub);
  auto it = events->changed.find(handle);
  if (it == events->changed.end()) return;
  it->second.fanout->leave(sub);
  if (!it->second.fanout->empty()) return;
  it->second.task.abort();
  events->changed.erase(it);
}

std::vector<runtime::TaskHandle> close_connection_events(Connection& connection) {
  std::vector<runtime::TaskHandle> tasks;
  auto events = op_state(connection).events.lock();
  events->closed = true;
  for (auto& [handle, entry] : events->changed) tasks.push_back(std::move(entry.task));
  events->changed.clear();
  if (events->pump) tasks.push_back(std::move(events->pump));
  events->outbox.reset();
  for (const runtime::TaskHandle& task : tasks) task.abort();
  return tasks;
}

Awaitable<protocol::Result<json::Value>> op_watch(std::shared_ptr<Connection> connection, json::Value args) {
  auto surface = resolve_handle(*connection, args);
  if (!surface) co_return surface.error();
  const std::string handle = *args.find_string("handle");
  auto watch = read_watch_args(args);
  if (!watch) co_return watch.error();

  // The subscription's tasks run beside the connection, on its worker.
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  const std::uint64_t id = op_state(*connection).next_sub.fetch_add(1);
  std::shared_ptr<EventOutbox> outbox = connection_outbox(connection, executor);
  if (!outbox) co_return protocol::make_error(ErrorCode::unavailable, "the connection closed");
  outbox->open(id, watch->mentions ? MENTIONS_PEER_BURST : 0);
  auto sink = std::make_shared<EventSink>(outbox, std::weak_ptr<Connection>(connection), id);

  // The record first: whatever ends the subscription from now on finds it.
  if (op_state(*connection).subs.insert(id, Subscription{handle, {}})) {
    outbox->forget(id);
    co_return protocol::make_error(ErrorCode::unavailable, "the connection closed");
  }
  // A handle closed between its resolution and the record took the
  // subscriptions it had then; this one must not outlive it.
  if (!op_state(*connection).handles.contains(handle)) {
    end_subscription(*connection, id, std::nullopt);
    co_return protocol::make_error(ErrorCode::not_found,
                                   qm::fill("no handle {} on this connection", protocol::cut_echo(handle)));
  }

  // Receivers taken now, so that nothing after the reply is missed.
  const std::shared_ptr<session::WarmSession>& warm = *surface;
  WatchTarget target{handle, id, warm, sink};
  std::vector<runtime::TaskHandle> tasks;
  if (watch->changed && !join_changed_fanout(*connection, executor, target, watch->settle)) {
    end_subscription(*connection, id, std::nullopt);
    co_return protocol::make_error(ErrorCode::unavailable, "the connection closed");
  }
  if (watch->status) {
    session::StatusWatch::Receiver status = warm->status_receiver();
    const bool up = status.get_and_update().is_live();
    tasks.push_back(runtime::spawn(executor, run_status_watch(target, std::move(status), up), "ipc status watch"));
  }
  if (watch->mentions) {
    session::ChangeBroadcast::Receiver changes = warm->subscribe_changes();
    // The first text to compare against, read after the receiver was taken
    // (a line written in between is in both, and was written before the
    // reply): a large one off the worker.
    std::optional<std::string> text = co_await session::offload_long_work(*warm, warm->is_large(), [&] {
      auto read = warm->read_surface_text();
      return read ? std::optional<std::string>(std::move(*read)) : std::nullopt;
    });
    tasks.push_back(runtime::spawn(executor,
                                   run_mentions_watch(target, std::move(watch->names), watch->settle,
                                                      std::move(changes), std::move(text)),
                                   "ipc mentions watch"));
  }
  target.sink.reset();
  sink.reset();

  const bool recorded = op_state(*connection).subs.visit(id, [&](Subscription& sub) { sub.tasks = tasks; });
  // Ended meanwhile ("lagged", the handle closed, the teardown): what
  // watches for it goes with it.
  if (!recorded) {
    for (const runtime::TaskHandle& task : tasks) task.abort();
    leave_subscription_events(*connection, handle, id);
  }

  json::Object result;
  result.emplace("sub", json::Value(id));
  co_return json::Value(std::move(result));
}

}  // namespace qm::ipc
