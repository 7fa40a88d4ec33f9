// Request dispatch, the op table and the op "open"; see dispatch.hpp.
#include "qm/protocol/text.hpp"
#include "qm/ipc/ops/dispatch.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "qm/decision/fetch.hpp"
#include "qm/ipc/ops/connection_state.hpp"
#include "qm/ipc/ops/handles.hpp"
#include "qm/ipc/ops/edit.hpp"
#include "qm/ipc/ops/messages.hpp"
#include "qm/ipc/ops/read.hpp"
#include "qm/ipc/ops/presence.hpp"
#include "qm/ipc/ops/room_digest.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ops/status.hpp"
#include "qm/ipc/ops/watch.hpp"
#include "qm/json/fill.hpp"
#include "qm/json/number.hpp"
#include "qm/runtime/task.hpp"
#include "qm/session/manager.hpp"

namespace qm::ipc {

using protocol::ErrorCode;
using runtime::Awaitable;

namespace {

constexpr std::size_t MAX_ROOM_BYTES = 255;

// An op this daemon cannot serve (a decide without a decision client):
// refused plainly, never answered with a made-up success.
protocol::ErrorBody not_offered(std::string_view op) {
  return protocol::make_error(ErrorCode::unsupported_op, qm::fill("the op {} is not available in this daemon", op));
}

Awaitable<OpOutcome> op_close_task(std::shared_ptr<Connection> connection, json::Value args) {
  co_return op_close(connection, args);
}

Awaitable<OpOutcome> op_status_task(std::shared_ptr<Connection> connection, json::Value) {
  co_return op_status(*connection, runtime::Clock::now());
}

Awaitable<OpOutcome> op_hello_again(std::shared_ptr<Connection>, json::Value) {
  co_return protocol::make_error(ErrorCode::invalid_op, "hello is the first frame only");
}


// Gathers the decide op's inputs from its arguments, leniently (a task that
// is not usable is refused by the operation itself), and hands them over.
Awaitable<OpOutcome> op_decide(std::shared_ptr<Connection> connection, json::Value args) {
  const std::shared_ptr<IpcServer>& server = connection->server;
  if (!server->decider) co_return not_offered("decide");
  decision::DecideInputs in;
  if (json::Value* task = args.find("task")) in.task = std::move(*task);
  if (const std::string* room = in.task.find_string("room"); room && !room->empty()) in.room = *room;
  json::Value* facts = args.find("facts");
  in.facts = facts && facts->is_object() ? std::move(*facts) : json::Value::object();
  if (json::Value* speculate = args.find("speculate")) in.speculate = std::move(*speculate);
  in.warm_cap = server->sessions->settings().cap;
  in.daemon_digest = room_digest(*server->sessions, in.room);
  if (in_edit()) ++server->decision_rpcs_during_edit;
  in.warm = [sessions = server->sessions](std::string room, std::string kind) {
    return session::prewarm_surface(std::move(room), std::move(kind), sessions);
  };
  in.client = server->decider;
  co_return co_await decision::fetch_decision(std::move(in));
}

// Gives the request's in-flight slot back when the request task ends,
// however it ends (after its reply was queued on the normal path).
class InflightSlot {
 public:
  explicit InflightSlot(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~InflightSlot() {
    connection_->inflight.fetch_sub(1);
    connection_->request_ended.notify_one();
  }
  InflightSlot(const InflightSlot&) = delete;
  InflightSlot& operator=(const InflightSlot&) = delete;

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

const std::vector<OpEntry>& op_table() {
  // Answered at once: the document reads and edits, close, status and a
  // second hello. The others keep their own task: "open", "summon" and
  // "decide" wait for warm-ups or the decide service, "comment" for its
  // anchoring, "watch" and "present" start tasks and publish.
  constexpr bool AT_ONCE = true;
  static const std::vector<OpEntry> table{
      {"open", &op_open},
      {"read", &op_read, AT_ONCE, &write_text_read_reply},
      {"edit", &op_edit, AT_ONCE},
      {"close", &op_close_task, AT_ONCE},
      {"hello", &op_hello_again, AT_ONCE},
      {"watch", &op_watch},
      {"status", &op_status_task, AT_ONCE},
      {"summon", &op_summon},
      {"decide", &op_decide},
      {"present", &op_present},
      {"comment", &op_comment},
  };
  return table;
}

bool answers_at_once(std::string_view op) {
  for (const OpEntry& entry : op_table())
    if (entry.name == op) return entry.answers_at_once;
  return true;
}

Awaitable<void> hand_request(std::shared_ptr<Connection> connection, Request request) {
  // An op that never waits is answered here, on the connection's strand:
  // the reply is queued before the next frame is read, and no other worker
  // thread is woken for a task of its own (the hand-off costs more than
  // the op). The slot it took is given back with its reply.
  if (answers_at_once(request.op)) {
    co_await dispatch_request(std::move(connection), std::move(request));
    co_return;
  }
  spawn_request(std::move(connection), std::move(request));
}

void spawn_request(std::shared_ptr<Connection> connection, Request request) {
  runtime::Executor executor = connection->server->executor;
  runtime::spawn(std::move(executor), dispatch_request(std::move(connection), std::move(request)), "ipc request")
      .detach();
}

Awaitable<void> dispatch_request(std::shared_ptr<Connection> connection, Request request) {
  InflightSlot slot(connection);
  OpHandler handler = nullptr;
  ReplyWriter writer = nullptr;
  for (const OpEntry& entry : op_table()) {
    if (entry.name == request.op) {
      handler = entry.handler;
      writer = entry.writes_reply;
      break;
    }
  }
  co_await run_request(std::move(connection), std::move(request), handler, writer);
}

Awaitable<void> run_request(std::shared_ptr<Connection> connection, Request request, OpHandler handler,
                            ReplyWriter writer) {
  // (No co_await inside a conditional expression: g++ 12 mishandles the
  // temporaries of such an expression.)
  OpOutcome outcome(protocol::make_error(ErrorCode::unsupported_op, qm::fill("unknown op {}", protocol::cut_echo(request.op))));
  if (handler != nullptr) {
    // A handler that throws (a bug, an allocation failure) still owes its
    // client a reply: the request fails as "internal" and the connection
    // keeps serving. A cancelled request (the connection or the daemon is
    // going away) is not a failure of the handler and ends quietly.
    std::optional<std::string> failure;
    std::optional<std::string> written;
    try {
      if (writer != nullptr) written = writer(*connection, request.id, request.args);
      if (!written) outcome = co_await handler(connection, std::move(request.args));
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      connection->server->log(qm::fill("ipc: op {} failed: {}", request.op, *failure));
      outcome = protocol::make_error(ErrorCode::internal, qm::fill("the op {} failed inside the daemon", request.op));
    } else if (written) {
      co_await connection->send(OutMessage::text(std::move(*written)));
      co_return;
    }
  }
  co_await send_reply(*connection, request.id, outcome);
}

json::Value one_decimal(double value) {
  const double rounded = std::round(value * 10.0) / 10.0;
  return json::Value(json::Number{json::format_double(rounded, json::DoubleLayout::python_repr)});
}

Awaitable<OpOutcome> op_open(std::shared_ptr<Connection> connection, json::Value args) {
  const std::string* room = args.find_string("room");
  if (room == nullptr) co_return protocol::member_required("room");
  const std::string* kind = args.find_string("kind");
  if (kind == nullptr) co_return protocol::member_required("kind");
  if (room->empty() || room->size() > MAX_ROOM_BYTES || !is_well_formed_kind(*kind)) {
    co_return protocol::make_error(ErrorCode::invalid_op, "a room id and a well-formed kind are required");
  }
  const std::shared_ptr<IpcServer>& server = connection->server;
  if (op_state(*connection).handles.size() >= server->handles) {
    co_return protocol::make_error(ErrorCode::capped, qm::fill("this connection holds {} handles", server->handles));
  }

  const runtime::TimePoint t0 = runtime::Clock::now();
  auto acquired = co_await server->sessions->acquire_warm_surface(*room, *kind);
  if (!acquired) co_return acquired.error();
  std::shared_ptr<session::WarmSession> surface = std::move(acquired->session);
  const bool reused = acquired->reused;
  session::Holder holder = surface->hold();
  ++server->opens;
  const double usable = std::chrono::duration<double, std::milli>(runtime::Clock::now() - t0).count();
  std::optional<Presence> presence;
  if (const json::Value* wanted = args.find("presence"); wanted && wanted->is_object()) {
    presence = spawn_presence_participant(server->executor, surface, *wanted);
  }

  const std::string name = qm::fill("h{}", op_state(*connection).next_handle.fetch_add(1));
  // Until the entry is in the table, an abort of this task must also stop
  // the watcher (the holder gives itself back).
  runtime::ScopedTask watcher(runtime::spawn(
      server->executor, watch_handle_end(name, surface, std::weak_ptr<Connection>(connection)), "ipc handle watcher"));
  HandleEntry entry{surface, std::move(holder), std::make_shared<OpenPostCell>(), watcher.release(),
                    std::move(presence)};
  if (auto refused = op_state(*connection).handles.insert(name, std::move(entry))) {
    // The connection was torn down while the surface warmed up: nothing may
    // stay attached to it.
    release_handle(std::move(*refused));
    co_return protocol::make_error(ErrorCode::unavailable, "the connection closed");
  }

  json::Object stage;
  stage.emplace("usable", one_decimal(usable));
  json::Object result;
  result.emplace("handle", json::Value(name));
  result.emplace("host", json::Value(surface->via_realtime_host() ? "rt" : "api"));
  result.emplace("stage", json::Value(std::move(stage)));
  result.emplace("sv", json::Value(surface->document_fingerprint()));
  result.emplace("warm", json::Value(reused));
  co_return json::Value(std::move(result));
}

}  // namespace qm::ipc
