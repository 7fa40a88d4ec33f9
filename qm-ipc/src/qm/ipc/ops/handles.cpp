// Handles, handle watchers, the op "close" and the ending of subscriptions;
// see handles.hpp.
#include "qm/ipc/ops/handles.hpp"

#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ops/watch.hpp"
#include "qm/json/fill.hpp"
#include "qm/json/write.hpp"
#include "qm/protocol/text.hpp"

namespace qm::ipc {

using protocol::ErrorCode;
using runtime::Awaitable;

namespace {

protocol::ErrorBody no_handle(std::string_view name) {
  return protocol::make_error(ErrorCode::not_found, qm::fill("no handle {} on this connection", protocol::cut_echo(name)));
}

const std::string* handle_name(const json::Value& args) { return args.find_string("handle"); }

// {"ok":true}
protocol::Result<json::Value> ok_result() {
  // Built once, on the first call; C++ makes that initialisation safe across threads, and each
  // caller gets its own copy in the result.
  static const json::Value ok = [] {
    json::Value v = json::Value::object();
    v.set("ok", json::Value(true));
    return v;
  }();
  return ok;
}

}  // namespace

protocol::Result<std::shared_ptr<session::WarmSession>> resolve_handle(Connection& connection,
                                                                       const json::Value& args) {
  const std::string* name = handle_name(args);
  if (name == nullptr) return protocol::member_required("handle");
  std::shared_ptr<session::WarmSession> surface;
  // The visitor copies the shared pointer out, so the surface stays alive for the caller even when
  // another task removes the handle right after. An unknown name leaves `surface` null, which the
  // next check turns into the not_found reply.
  op_state(connection).handles.visit(*name, [&](const HandleEntry& entry) { surface = entry.surface; });
  if (!surface) return no_handle(*name);
  // An ended surface can still be in the table until its watcher gets to run, so the name being
  // found does not mean that the surface is usable.
  if (auto ended = surface->ended_error()) return std::move(*ended);
  return surface;
}

protocol::Result<std::shared_ptr<OpenPostCell>> lookup_handle_entry(Connection& connection, const json::Value& args) {
  const std::string* name = handle_name(args);
  if (name == nullptr) return protocol::member_required("handle");
  std::shared_ptr<OpenPostCell> open_post;
  // Unlike `resolve_handle`, this goes by whether the visit found the name, not by the pointer, so
  // an entry with a null cell counts as found and answers null.
  if (!op_state(connection).handles.visit(*name, [&](const HandleEntry& entry) { open_post = entry.open_post; })) {
    return no_handle(*name);
  }
  return open_post;
}

// The coroutine outlives its caller's statement, so it takes its arguments by value. The
// connection is held weakly: a watcher waiting on a long-lived surface must not keep a dead
// connection alive.
Awaitable<void> watch_handle_end(std::string name, std::shared_ptr<session::WarmSession> surface,
                                 std::weak_ptr<Connection> weak_connection) {
  protocol::ErrorBody body = co_await surface->wait_ended();
  std::shared_ptr<Connection> connection = weak_connection.lock();
  if (!connection) co_return;
  std::optional<HandleEntry> entry = op_state(*connection).handles.take(name);
  if (!entry) co_return;  // closed by the client or taken by the teardown meanwhile
  end_handle_subscriptions(*connection, name);
  // The holder goes back before the send below, which may wait for room in the outbound queue; a
  // slow client therefore does not prolong the hold.
  entry->holder.reset();
  json::Object event;
  event.emplace("error", protocol::error_body_to_json(body));
  event.emplace("event", json::Value("handle.closed"));
  event.emplace("handle", json::Value(name));
  // The entry (whose task handle refers to this very task) goes first.
  entry.reset();
  co_await connection->send(OutMessage::text(json::write(json::Value(std::move(event)))));
}

// Expects an entry already taken out of the table. The presence is withdrawn through the entry's
// surface while the holder is still in place.
void release_handle(HandleEntry entry) {
  entry.watcher.abort();
  if (entry.presence) leave_presence(*entry.presence, *entry.surface);
  entry.holder.reset();
}

// `handle` wins when both are given: {"handle":"h1","sub":3} closes h1, and subscription 3 ends
// only if it belongs to h1.
protocol::Result<json::Value> op_close(Connection& connection, const json::Value& args) {
  if (const std::string* name = handle_name(args)) {
    std::optional<HandleEntry> entry = op_state(connection).handles.take(*name);
    if (!entry) return no_handle(*name);
    end_handle_subscriptions(connection, *name);
    release_handle(std::move(*entry));
    return ok_result();
  }
  if (const json::Value* sub = args.find("sub")) {
    const std::optional<std::uint64_t> id = sub->as_u64();
    if (!id) return protocol::make_error(ErrorCode::invalid_op, "`sub` is an integer");
    // Checked beforehand because `end_subscription` answers an empty list both for an unknown id
    // and for a subscription without tasks.
    if (!op_state(connection).subs.contains(*id)) {
      return protocol::make_error(ErrorCode::not_found, qm::fill("no subscription {} on this connection", *id));
    }
    // Without a reason no sub.ended event goes out; the reply itself tells the client. The aborted
    // tasks are not joined here.
    end_subscription(connection, *id, std::nullopt);
    return ok_result();
  }
  return protocol::make_error(ErrorCode::invalid_op, "close takes `handle` or `sub`");
}

void end_handle_subscriptions(Connection& connection, const std::string& name) {
  // The ids are collected first because each `end_subscription` removes an entry from the same
  // table.
  const std::vector<std::uint64_t> ids =
      op_state(connection).subs.keys_where([&](const Subscription& sub) { return sub.handle == name; });
  for (std::uint64_t id : ids) end_subscription(connection, id, std::string("closed"));
}

std::vector<runtime::TaskHandle> end_subscription(Connection& connection, std::uint64_t id,
                                                  std::optional<std::string> reason) {
  // Taking the entry decides who ends the subscription: a second call for the same id finds
  // nothing and sends no second sub.ended.
  std::optional<Subscription> sub = op_state(connection).subs.take(id);
  if (!sub) return {};
  leave_subscription_events(connection, sub->handle, id);
  if (reason) {
    json::Object event;
    event.emplace("event", json::Value("sub.ended"));
    event.emplace("reason", json::Value(*reason));
    event.emplace("sub", json::Value(id));
    // This function cannot wait, but the send may, so a detached task does it. That task owns its
    // sender and text and is not among `sub->tasks`, so the aborts below leave it running.
    runtime::spawn(connection.home,
                   send_event_text(connection.outbound, json::write(json::Value(std::move(event)))), "ipc event")
        .detach();
  }
  for (const runtime::TaskHandle& task : sub->tasks) task.abort();
  return std::move(sub->tasks);
}

protocol::ErrorBody handle_closed_error() { return protocol::make_error(ErrorCode::not_found, "the handle closed"); }

Awaitable<void> send_event_text(OutboundQueue::Sender outbound, std::string event) {
  co_await outbound.send(OutMessage::text(std::move(event)));
}

}  // namespace qm::ipc
