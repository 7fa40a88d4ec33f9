// One protocol 2 connection after its hello: the `Connection` record that the
// connection loop, request tasks, handle watchers and subscriptions share,
// the outbound queue and its writer, and the loop itself (requests under the
// in-flight limit, draining at daemon stop, teardown).
//
// Everything the daemon sends after the hello reply goes through the bounded
// outbound queue and its one writer task, so messages never interleave and a
// slow client holds back the producers instead of growing memory; a client
// that stops reading altogether is closed (see run_writer).
//
// Teardown and late results: a request that completes after its connection
// was torn down (an open whose warm-up outlived the client) must not insert
// into the dead tables. The ops' tables are therefore closed by the
// teardown (Protocols::close_connection), and an insertion after that hands the
// entry back for release. The teardown also waits until every request task
// it admitted has ended, so that a connection counts as gone only when
// nothing it started still holds a session.
//
// The connection knows nothing of handles and subscriptions: it parses a
// request and hands it to its server's protocols (protocols.hpp), and holds
// their state for them (`op_state`).
//
// Thread safety: counters are atomic. The other fields are set at
// construction; `op_state` guards itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qm/ipc/conn/conn_clock.hpp"
#include "qm/ipc/conn/protocols.hpp"
#include "qm/ipc/conn/request.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/conn/ws_socket.hpp"
#include "qm/json/value.hpp"
#include "qm/protocol/error.hpp"
#include "qm/runtime/queue.hpp"
#include "qm/runtime/sync.hpp"
#include "qm/runtime/task.hpp"

namespace qm::ipc {

class IpcServer;

// How long a connection the daemon ends stays open for its writer to deliver
// what is queued (the Close included).
inline constexpr std::chrono::milliseconds CLOSE_GRACE{500};
// A message larger than this raises the connection's send buffer, once.
inline constexpr std::size_t LARGE_MESSAGE_BYTES = 256 * 1024;
// Most payload bytes a connection's outbound queue holds before producers
// wait for the writer (besides its bound in messages): a client that stops
// reading large replies holds this much, not 80 replies' worth. A single
// message over it is still taken when the queue is empty.
inline constexpr std::size_t OUTBOUND_QUEUE_BYTES = 8u * 1024 * 1024;

// The outbound queue of a connection (either protocol): `capacity` messages
// and OUTBOUND_QUEUE_BYTES of payload.
std::pair<OutboundQueue::Sender, OutboundQueue::Receiver> make_outbound_queue(std::size_t capacity);

// What a connection's writer task shares with the connection's strand: its
// queue, its state, and the socket (see run_writer and Connection::send_now).
struct WriterLane;

class Connection {
 public:
  // `lane`: the writer's, for replies sent straight from the connection's
  // strand (none: every message goes through the queue). `home`: the
  // connection's strand (none: the server's executor).
  Connection(std::shared_ptr<IpcServer> server, OutboundQueue::Sender outbound,
             std::shared_ptr<WriterLane> lane = nullptr, std::optional<runtime::Executor> home = std::nullopt);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::shared_ptr<IpcServer> server;
  // Everything sent after the hello reply; drained by the writer task.
  const OutboundQueue::Sender outbound;
  // Where the tasks the connection starts for itself go (handle watchers,
  // presence heartbeats, events): a task spawned from it runs on the
  // connection's worker, beside the connection, and leaves the placement of
  // connections on workers alone.
  const runtime::Executor home;

  // What the server's protocols keep for the connection (its handles,
  // subscriptions and presence): made by them with the connection, read and
  // torn down by them; the connection only holds it.
  const std::unique_ptr<OpState> op_state;

  // Published (true) once the client has been told of the daemon's stop
  // (the draining event is queued): a request waiting on what may never
  // come (an open's first sync) gives up then, so that its reply follows
  // the event and precedes the Close.
  runtime::Watch<bool>::Sender draining = runtime::Watch<bool>::create(false).first;

  // Requests admitted and not yet finished.
  std::atomic<std::uint64_t> inflight{0};
  // Woken each time a request task ends (the teardown waits on it).
  runtime::Notify request_ended;

  // Queues one message, waiting for room; false when the writer has gone.
  runtime::Awaitable<bool> send(OutMessage message) const;

  // Sends one small message straight to the socket, without the hop through
  // the queue and the writer task, when nothing else is waiting to go out:
  // the writer is idle and its queue empty. Only on the connection's strand
  // (the writer's). False when the message must be queued (`send`).
  bool send_now(const OutMessage& message) const;

 private:
  const std::shared_ptr<WriterLane> lane_;
};

using OpOutcome = protocol::Result<json::Value>;

// The one reply of a request: the result, or the error body unchanged.
std::string encode_outcome(const json::Value& id, const OpOutcome& outcome);

// Queues that reply. Dropped silently when the writer has gone.
runtime::Awaitable<void> send_reply(const Connection& connection, const json::Value& id, const OpOutcome& outcome);

// Queues one Close frame (waiting for room); a gone writer is ignored.
runtime::Awaitable<void> queue_close(const Connection& connection, std::uint16_t code, std::string_view reason);

// The protocol 2 connection from the written hello reply to its end.
// `reader` is the socket's reader task and `incoming` its queue.
runtime::Awaitable<void> serve_protocol_two(std::shared_ptr<WsSocket> socket, std::shared_ptr<IpcServer> server,
                                            runtime::ScopedTask reader, InboundQueue::Receiver incoming);

// The socket's one reader task: reads whole messages into `out` until the
// client's end (or an oversized message), which is its last item.
runtime::Awaitable<void> run_reader(std::shared_ptr<WsSocket> socket, InboundQueue::Sender out);

// The time the writer's stall watch goes by: the steady clock unless a test
// steps one of its own.
using StallClock = ConnClock;

struct WriterOptions {
  // The first message over LARGE_MESSAGE_BYTES raises the socket's send
  // buffer.
  bool raise_send_buffer = false;
  // How long the queue may stay full with nothing written before the client
  // counts as not reading.
  runtime::Nanos stall_limit = OUTBOUND_STALL_LIMIT;
  // Counts the stall and logs it (may be null).
  std::shared_ptr<IpcServer> server;
  // Null: the steady clock.
  std::shared_ptr<StallClock> clock = nullptr;
};

// The writer task: drains `queue` onto the socket until the queue ends, a
// write fails or a Close frame was written. Small messages found queued
// together are written together (up to SMALL_BATCH_BYTES), in their order.
//
// A client that stops reading is closed: when the queue has stayed full for
// `stall_limit` while no byte of a message went out, the writer takes
// nothing more from the queue, finishes the message it is writing and
// sends a Close with 1008 STALLED_CLIENT_REASON; a client that still reads
// nothing for another `stall_limit` is dropped without it. Either way the
// queue is dropped when the writer ends, so its producers stop waiting (their
// sends fail) and no other connection waits for this one.
runtime::Awaitable<void> run_writer(OutboundQueue::Receiver queue, std::shared_ptr<WsSocket> socket,
                                    WriterOptions options);
// The same, sharing its lane with a Connection (make_writer_lane).
std::shared_ptr<WriterLane> make_writer_lane(OutboundQueue::Receiver queue, std::shared_ptr<WsSocket> socket);
runtime::Awaitable<void> run_writer(std::shared_ptr<WriterLane> lane, WriterOptions options);

}  // namespace qm::ipc
