// Request dispatch; see dispatch.hpp.
#include "qm/ipc/ops/dispatch.hpp"

#include <exception>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/ops/document_lanes.hpp"
#include "qm/json/fill.hpp"
#include "qm/protocol/text.hpp"
#include "qm/runtime/offload.hpp"
#include "qm/runtime/task.hpp"

namespace qm::ipc {

using protocol::ErrorCode;
using runtime::Awaitable;

namespace {

// The reply of an internal failure of `op`, logged.
std::string internal_failure(const Connection& connection, const Request& request, std::string_view what) {
  connection.server->log(qm::fill("ipc: op {} failed: {}", request.op, what));
  return encode_error_reply(
      request.id, protocol::make_error(ErrorCode::internal, qm::fill("the op {} failed inside the daemon", request.op)));
}

// The one catch of every request: `answer` runs the op and gives its
// reply's text. An op that throws (a bug, an allocation failure) still owes
// its client a reply: the request fails as "internal" and the connection
// keeps serving the requests after it. A cancellation passes through.
template <class Answer>
OutMessage reply_to(const Connection& connection, const Request& request, Answer&& answer) {
  try {
    return answer();
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    return OutMessage::text(internal_failure(connection, request, e.what()));
  } catch (const std::exception& e) {
    return OutMessage::text(internal_failure(connection, request, e.what()));
  }
}

Awaitable<void> dispatch_waiting(std::shared_ptr<Connection> connection, Request request, OpHandler handler) {
  InflightSlot slot(connection);
  co_await run_request(std::move(connection), std::move(request), handler);
}

}  // namespace

Awaitable<void> hand_request(std::shared_ptr<Connection> connection, Request request) {
  const OpEntry* entry = find_op(request.op);
  const runtime::Executor here = co_await boost::asio::this_coro::executor;
  // An op that waits gets a task of its own, on the connection's worker.
  if (entry != nullptr && entry->handler != nullptr) {
    runtime::spawn(here, dispatch_waiting(std::move(connection), std::move(request), entry->handler), "ipc request")
        .detach();
    co_return;
  }
  // One whose idempotency key's turn has not come yet (another run of the
  // key goes on) waits for it in its document's lane. So does one whose
  // work is long, which then goes to the pool, and one on a document whose
  // lane has requests still.
  std::optional<IdemCache::Turn> turn;
  if (entry != nullptr && entry->takes_turn != nullptr) turn = entry->takes_turn(*connection, request.args);
  std::optional<session::WarmSession::ShortClaim> claim;
  if (join_document_lane(connection, here, request, entry, turn, claim)) co_return;
  // The rest is answered here, on the connection's strand: no task is
  // started (the hand-off costs more than the op), and the reply goes out
  // before the next frame is read, straight to the socket when nothing else
  // is waiting to be written. The slot is given back with it.
  InflightSlot slot(connection);
  OutMessage reply = answer_at_once(connection, request, entry);
  claim.reset();
  turn.reset();
  if (!connection->send_now(reply)) co_await connection->send(std::move(reply));
}

OutMessage answer_at_once(const std::shared_ptr<Connection>& connection, const Request& request,
                          const OpEntry* entry) {
  if (entry == nullptr || entry->runner == nullptr) {
    return OutMessage::text(encode_error_reply(
        request.id,
        protocol::make_error(ErrorCode::unsupported_op, qm::fill("unknown op {}", protocol::cut_echo(request.op)))));
  }
  return reply_to(*connection, request, [&] {
    if (entry->writes_reply != nullptr) {
      if (std::optional<OutMessage> written = entry->writes_reply(*connection, request.id, request.args)) {
        return std::move(*written);
      }
    }
    return OutMessage::text(encode_outcome(request.id, entry->runner(*connection, request.args)));
  });
}

Awaitable<void> run_request(std::shared_ptr<Connection> connection, Request request, OpHandler handler) {
  // The handler runs as an operation of this task, on its strand (an abort
  // of the task reaches it), and what it throws comes back as a value, to
  // the catch every request goes through.
  const runtime::Executor here = co_await boost::asio::this_coro::executor;
  std::tuple<std::exception_ptr, OpOutcome> ran = co_await boost::asio::co_spawn(
      here, handler(connection, request.args), boost::asio::as_tuple(boost::asio::use_awaitable));
  OutMessage reply = reply_to(*connection, request, [&] {
    if (std::get<0>(ran)) std::rethrow_exception(std::get<0>(ran));
    return OutMessage::text(encode_outcome(request.id, std::get<1>(ran)));
  });
  co_await connection->send(std::move(reply));
}

}  // namespace qm::ipc
