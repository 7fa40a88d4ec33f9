// Request dispatch, the op table and the op "open"; see dispatch.hpp.
#include "qm/protocol/text.hpp"
#include "qm/ipc/ops/dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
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
#include "qm/runtime/offload.hpp"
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

OpOutcome run_close(const std::shared_ptr<Connection>& connection, const json::Value& args) {
  return op_close(connection, args);
}

OpOutcome run_status(const std::shared_ptr<Connection>& connection, const json::Value&) {
  return op_status(*connection, runtime::Clock::now());
}

OpOutcome run_hello_again(const std::shared_ptr<Connection>&, const json::Value&) {
  return protocol::make_error(ErrorCode::invalid_op, "hello is the first frame only");
}

OpOutcome run_read_op(const std::shared_ptr<Connection>& connection, const json::Value& args) {
  return run_read(*connection, args);
}

OpOutcome run_edit_op(const std::shared_ptr<Connection>& connection, const json::Value& args) {
  return run_edit(*connection, args);
}

std::optional<IdemCache::Turn> edit_turn_op(Connection& connection, const json::Value& args) {
  return edit_turn(connection, args);
}

OpOutcome run_present_op(const std::shared_ptr<Connection>& connection, const json::Value& args) {
  return run_present(*connection, args);
}

OpOutcome run_comment_op(const std::shared_ptr<Connection>& connection, const json::Value& args) {
  return run_comment(*connection, args);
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
  // The digest reads every live surface of the room (a database of tens of
  // thousands of rows among them) and waits for writes that hold one: on
  // the pool, not on this worker.
  in.daemon_digest = co_await runtime::offload([&] { return room_digest(*server->sessions, in.room); });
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

// A request of this connection on the offload pool, counted against its
// surface in the connection's `offloaded` (see OffloadedWork) until the
// ticket is dropped.
class OffloadTicket {
 public:
  OffloadTicket(std::shared_ptr<Connection> connection, const session::WarmSession* surface,
                std::optional<runtime::Executor> serial)
      : connection_(std::move(connection)), surface_(surface), serial_(std::move(serial)) {}
  // (A moved-from ticket has no connection and counts nothing down.)
  OffloadTicket(OffloadTicket&&) noexcept = default;
  OffloadTicket(const OffloadTicket&) = delete;
  OffloadTicket& operator=(const OffloadTicket&) = delete;
  OffloadTicket& operator=(OffloadTicket&&) = delete;
  ~OffloadTicket() {
    if (!connection_) return;
    auto work = op_state(*connection_).offloaded.lock();
    auto& surfaces = work->surfaces;
    for (auto it = surfaces.begin(); it != surfaces.end(); ++it) {
      if (it->first != surface_) continue;
      if (--it->second == 0) surfaces.erase(it);
      break;
    }
  }

  // The connection's pool strand.
  const std::optional<runtime::Executor>& serial() const { return serial_; }

 private:
  std::shared_ptr<Connection> connection_;
  const session::WarmSession* surface_;
  std::optional<runtime::Executor> serial_;
};

// A ticket when the request's work belongs on the offload pool: its
// document is large, the request itself is (a 16 MiB append to a small
// document is as long as a read of a large one), or work of this connection
// on it is there already. None when it runs at once (a small request on a
// small document, or a handle that does not resolve: the runner answers
// that error).
std::optional<OffloadTicket> offload_ticket(const std::shared_ptr<Connection>& connection,
                                            const runtime::Executor& here, const Request& request) {
  auto surface = resolve_handle(*connection, request.args);
  if (!surface) return std::nullopt;
  const session::WarmSession* key = surface->get();
  auto work = op_state(*connection).offloaded.lock();
  auto& surfaces = work->surfaces;
  auto it = std::find_if(surfaces.begin(), surfaces.end(), [&](const auto& entry) { return entry.first == key; });
  if (it == surfaces.end()) {
    if (!(*surface)->is_large() && request.bytes < session::LARGE_DOCUMENT_BYTES) return std::nullopt;
    if (!work->serial) work->serial = runtime::offload_strand(here);
    // Outside a runtime with a pool the work would run in place anyway.
    if (!work->serial) return std::nullopt;
    surfaces.emplace_back(key, 1);
  } else {
    ++it->second;
  }
  return OffloadTicket(connection, key, work->serial);
}

// The reply of an internal failure of `op`, logged.
std::string internal_failure(const Connection& connection, const Request& request, std::string_view what) {
  connection.server->log(qm::fill("ipc: op {} failed: {}", request.op, what));
  return encode_error_reply(
      request.id, protocol::make_error(ErrorCode::internal, qm::fill("the op {} failed inside the daemon", request.op)));
}

Awaitable<void> dispatch_waiting(std::shared_ptr<Connection> connection, Request request, OpHandler handler) {
  InflightSlot slot(connection);
  co_await run_request(std::move(connection), std::move(request), handler);
}

// A request whose work runs on the connection's pool strand: the worker and
// the connection's other requests go on meanwhile. `turn`: the one it holds
// until its reply is built.
Awaitable<void> dispatch_offloaded(std::shared_ptr<Connection> connection, Request request, const OpEntry* entry,
                                   OffloadTicket ticket, std::optional<IdemCache::Turn> turn = std::nullopt) {
  InflightSlot slot(connection);
  std::string reply =
      co_await runtime::offload(ticket.serial(), [&] { return answer_at_once(connection, request, entry); });
  turn.reset();
  co_await connection->send(OutMessage::text(std::move(reply)));
}

// A request that waits for its turn first, then runs like any other: on the
// pool when its document is large, else here.
Awaitable<void> dispatch_after_turn(std::shared_ptr<Connection> connection, Request request, const OpEntry* entry,
                                    IdemCache::Turn turn) {
  InflightSlot slot(connection);
  std::optional<IdemCache::Turn> held(std::move(turn));
  co_await held->wait();
  const runtime::Executor here = co_await boost::asio::this_coro::executor;
  std::string reply;
  if (std::optional<OffloadTicket> ticket = offload_ticket(connection, here, request)) {
    reply = co_await runtime::offload(ticket->serial(), [&] { return answer_at_once(connection, request, entry); });
  } else {
    reply = answer_at_once(connection, request, entry);
  }
  held.reset();
  co_await connection->send(OutMessage::text(std::move(reply)));
}

}  // namespace

const std::vector<OpEntry>& op_table() {
  // Answered at once (a runner): the document reads and edits, presence and
  // stage, comments, close, status and a second hello. The others wait (a
  // handler): "open", "summon" and "decide" for warm-ups or the decide
  // service, "watch" for its subscription's start.
  constexpr bool ON_DOCUMENT = true;
  static const std::vector<OpEntry> table{
      {"open", &op_open},
      {"read", nullptr, &run_read_op, &write_text_read_reply, ON_DOCUMENT},
      {"edit", nullptr, &run_edit_op, nullptr, ON_DOCUMENT, &edit_turn_op},
      {"close", nullptr, &run_close},
      {"hello", nullptr, &run_hello_again},
      {"watch", &op_watch},
      {"status", nullptr, &run_status},
      {"summon", &op_summon},
      {"decide", &op_decide},
      {"present", nullptr, &run_present_op, nullptr, ON_DOCUMENT},
      {"comment", nullptr, &run_comment_op, nullptr, ON_DOCUMENT},
  };
  return table;
}

const OpEntry* find_op(std::string_view op) {
  for (const OpEntry& entry : op_table())
    if (entry.name == op) return &entry;
  return nullptr;
}

Awaitable<void> hand_request(std::shared_ptr<Connection> connection, Request request) {
  const OpEntry* entry = find_op(request.op);
  const runtime::Executor here = co_await boost::asio::this_coro::executor;
  // An op that waits gets a task of its own, on the connection's worker.
  if (entry != nullptr && entry->handler != nullptr) {
    runtime::spawn(here, dispatch_waiting(std::move(connection), std::move(request), entry->handler), "ipc request")
        .detach();
    co_return;
  }
  // So does one whose turn has not come yet (another run of its
  // idempotency key goes on).
  std::optional<IdemCache::Turn> turn;
  if (entry != nullptr && entry->takes_turn != nullptr) {
    turn = entry->takes_turn(*connection, request.args);
    if (turn && !turn->ready()) {
      runtime::spawn(here, dispatch_after_turn(connection, std::move(request), entry, std::move(*turn)),
                     "ipc request")
          .detach();
      co_return;
    }
  }
  // And one whose document is large, its work going to the pool.
  if (entry != nullptr && entry->on_document) {
    if (std::optional<OffloadTicket> ticket = offload_ticket(connection, here, request)) {
      runtime::spawn(here, dispatch_offloaded(connection, std::move(request), entry, std::move(*ticket), std::move(turn)),
                     "ipc request")
          .detach();
      co_return;
    }
  }
  // The rest is answered here, on the connection's strand: no task is
  // started (the hand-off costs more than the op), and the reply goes out
  // before the next frame is read, straight to the socket when nothing else
  // is waiting to be written. The slot is given back with it.
  InflightSlot slot(connection);
  OutMessage reply = OutMessage::text(answer_at_once(connection, request, entry));
  turn.reset();
  if (!connection->send_now(reply)) co_await connection->send(std::move(reply));
}

std::string answer_at_once(const std::shared_ptr<Connection>& connection, const Request& request,
                           const OpEntry* entry) {
  if (entry == nullptr || entry->runner == nullptr) {
    return encode_error_reply(request.id, protocol::make_error(ErrorCode::unsupported_op,
                                                               qm::fill("unknown op {}", protocol::cut_echo(request.op))));
  }
  // A runner that throws (a bug, an allocation failure) still owes its
  // client a reply: the request fails as "internal" and the connection
  // keeps serving.
  try {
    if (entry->writes_reply != nullptr) {
      if (std::optional<std::string> written = entry->writes_reply(*connection, request.id, request.args)) {
        return std::move(*written);
      }
    }
    return encode_outcome(request.id, entry->runner(connection, request.args));
  } catch (const std::exception& e) {
    return internal_failure(*connection, request, e.what());
  }
}

Awaitable<void> run_request(std::shared_ptr<Connection> connection, Request request, OpHandler handler) {
  if (handler == nullptr) {
    co_await connection->send(OutMessage::text(answer_at_once(connection, request, nullptr)));
    co_return;
  }
  // A handler that throws (a bug, an allocation failure) still owes its
  // client a reply: the request fails as "internal" and the connection
  // keeps serving the requests after it. A cancelled request (the connection
  // or the daemon is going away) is not a failure of the handler and ends
  // quietly. (No co_await inside a conditional expression or a catch
  // block: g++ 12 mishandles both.)
  std::optional<std::string> failure;
  OpOutcome outcome(json::Value(nullptr));
  try {
    outcome = co_await handler(connection, request.args);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::string reply =
      failure ? internal_failure(*connection, request, *failure) : encode_outcome(request.id, outcome);
  co_await connection->send(OutMessage::text(std::move(reply)));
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
    presence = spawn_presence_participant(connection->home, surface, *wanted);
  }

  const std::string name = qm::fill("h{}", op_state(*connection).next_handle.fetch_add(1));
  // Until the entry is in the table, an abort of this task must also stop
  // the watcher (the holder gives itself back).
  runtime::ScopedTask watcher(runtime::spawn(
      connection->home, watch_handle_end(name, surface, std::weak_ptr<Connection>(connection)), "ipc handle watcher"));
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
  std::string fingerprint = co_await session::fingerprint_when_free(surface);
  result.emplace("sv", json::Value(std::move(fingerprint)));
  result.emplace("warm", json::Value(reused));
  co_return json::Value(std::move(result));
}

}  // namespace qm::ipc
