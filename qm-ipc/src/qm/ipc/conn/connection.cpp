// The protocol 2 connection loop, its writer and its teardown; see
// connection.hpp.
#include "qm/ipc/conn/connection.hpp"

#include <sys/socket.h>

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "qm/ipc/conn/close_reason.hpp"
#include "qm/ipc/conn/reply_buffers.hpp"
#include "qm/ipc/conn/stall_watch.hpp"
#include "qm/ipc/conn/write_machine.hpp"
#include "qm/ipc/conn/request.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/json/fill.hpp"
#include "qm/runtime/offload.hpp"
#include "qm/runtime/select.hpp"
#include "qm/runtime/timer.hpp"

namespace qm::ipc {

using runtime::Awaitable;

// What a writer, its stall watch and the connection's send_now share (all
// on the socket's strand).
struct WriterLane {
  WriterLane(OutboundQueue::Receiver q, std::shared_ptr<WsSocket> s) : queue(std::move(q)), socket(std::move(s)) {}
  OutboundQueue::Receiver queue;
  const std::shared_ptr<WsSocket> socket;
  bool stalled = false;
  // The writer waits for its queue with nothing of its own unwritten.
  bool idle = false;
  // send_now sent a message in part: the writer writes the rest before
  // anything else.
  runtime::Notify rest;
};

Connection::Connection(std::shared_ptr<IpcServer> server_, OutboundQueue::Sender outbound_,
                       std::shared_ptr<WriterLane> lane, std::optional<runtime::Executor> home_)
    : server(std::move(server_)), outbound(std::move(outbound_)), home(home_ ? std::move(*home_) : server->executor),
      op_state(server->protocols->new_connection_state()), lane_(std::move(lane)) {}

bool Connection::send_now(const OutMessage& message) const {
  if (!lane_ || !lane_->idle || lane_->stalled || !message.small()) return false;
  if (lane_->queue.size() != 0 || lane_->socket->has_rest()) return false;
  switch (lane_->socket->send_at_once(message)) {
    case WsSocket::AtOnce::written:
      return true;
    case WsSocket::AtOnce::partly:
      lane_->idle = false;
      lane_->rest.notify_one();
      return true;
    case WsSocket::AtOnce::later:
      return false;
    case WsSocket::AtOnce::failed:
      // The writer finds the broken socket with its next write; the client
      // is gone and so is the message.
      return true;
  }
  return false;
}

Connection::~Connection() = default;

std::pair<OutboundQueue::Sender, OutboundQueue::Receiver> make_outbound_queue(std::size_t capacity) {
  return OutboundQueue::create(capacity, OUTBOUND_QUEUE_BYTES,
                               [](const OutMessage& message) { return message.payload_size(); });
}

Awaitable<bool> Connection::send(OutMessage message) const { return outbound.send(std::move(message)); }

std::string encode_outcome(const json::Value& id, const OpOutcome& outcome) {
  return outcome ? encode_reply(id, *outcome) : encode_error_reply(id, outcome.error());
}

Awaitable<void> send_reply(const Connection& connection, const json::Value& id, const OpOutcome& outcome) {
  co_await connection.send(OutMessage::text(encode_outcome(id, outcome)));
}

Awaitable<void> queue_close(const Connection& connection, std::uint16_t code, std::string_view reason) {
  co_await connection.send(OutMessage::close(code, cut_close_reason(reason)));
}

Awaitable<void> run_reader(std::shared_ptr<WsSocket> socket, InboundQueue::Sender out) {
  for (;;) {
    InMessage message = co_await socket->read_message();
    const bool last = message.kind == InMessage::Kind::closed || message.kind == InMessage::Kind::too_large ||
                      message.kind == InMessage::Kind::refused;
    if (!co_await out.send(std::move(message)) || last) co_return;
  }
}

namespace {

// Watches the writer for a client that stopped reading (see run_writer and
// StallWatch). Ends by dropping the socket, or is aborted when the writer
// ends first.
Awaitable<void> watch_for_stall(std::shared_ptr<WriterLane> lane, WriterOptions options) {
  const std::shared_ptr<WsSocket>& socket = lane->socket;
  auto look = [&] { return StallWatch::Sample{socket->bytes_written(), socket->unread_bytes(), lane->queue.full()}; };
  StallClock* clock = options.clock.get();
  auto now = [clock] { return clock != nullptr ? clock->now() : runtime::Clock::now(); };
  StallWatch watch(options.stall_limit, now(), look());
  for (;;) {
    if (clock != nullptr) {
      co_await clock->sleep_until(watch.next());
    } else {
      co_await runtime::sleep_until(watch.next());
    }
    const StallWatch::Verdict verdict = watch.step(now(), look());
    if (verdict == StallWatch::Verdict::drop) break;
    if (verdict != StallWatch::Verdict::close) continue;
    lane->stalled = true;
    if (options.server) {
      ++options.server->stalled_clients;
      options.server->log(qm::fill("ipc: a client read nothing for {} ms with its queue full; closing it",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(watch.limit()).count()));
    }
  }
  socket->close_now();
}

// Marks the writer idle for as long as it waits for its queue (an abort
// included).
class IdleWhileWaiting {
 public:
  explicit IdleWhileWaiting(WriterLane& lane) : lane_(lane) { lane_.idle = true; }
  ~IdleWhileWaiting() { lane_.idle = false; }
  IdleWhileWaiting(const IdleWhileWaiting&) = delete;
  IdleWhileWaiting& operator=(const IdleWhileWaiting&) = delete;

 private:
  WriterLane& lane_;
};

// The next message of the queue, waiting for one while the writer is idle;
// nullopt when the queue has ended or writing a rest that send_now left
// (always first) failed.
Awaitable<std::optional<OutMessage>> next_message(WriterLane& lane) {
  for (;;) {
    if (lane.socket->has_rest()) {
      lane.rest.try_take();
      if (!co_await lane.socket->finish_rest()) co_return std::nullopt;
    }
    if (std::optional<OutMessage> message = lane.queue.try_recv()) co_return message;
    if (lane.queue.finished()) co_return std::nullopt;
    IdleWhileWaiting idle(lane);
    co_await runtime::select(lane.queue, lane.rest);
  }
}

}  // namespace

std::shared_ptr<WriterLane> make_writer_lane(OutboundQueue::Receiver queue, std::shared_ptr<WsSocket> socket) {
  return std::make_shared<WriterLane>(std::move(queue), std::move(socket));
}

Awaitable<void> run_writer(OutboundQueue::Receiver queue, std::shared_ptr<WsSocket> socket, WriterOptions options) {
  co_await run_writer(make_writer_lane(std::move(queue), std::move(socket)), std::move(options));
}

Awaitable<void> run_writer(std::shared_ptr<WriterLane> lane, WriterOptions options) {
  const std::shared_ptr<WsSocket> socket = lane->socket;
  const runtime::Executor strand = co_await boost::asio::this_coro::executor;
  runtime::ScopedTask stall_watch(runtime::spawn_on(strand, watch_for_stall(lane, options), "ipc stall watch"));
  WriterMachine machine(options.raise_send_buffer ? LARGE_MESSAGE_BYTES : 0);
  auto more = [&] { return lane->queue.try_recv(); };
  for (;;) {
    // (No co_await inside a conditional expression: g++ 12 mishandles its
    // temporaries.)
    std::optional<OutMessage> message = machine.take_held();
    if (!message) message = co_await next_message(*lane);
    if (!message) break;
    const WriterMachine::Step step = machine.next(std::move(*message), lane->stalled, more);
    if (step.act == WriterMachine::Act::close_stalled) {
      lane->queue.reset();
      co_await socket->write(OutMessage::close(1008, std::string(STALLED_CLIENT_REASON)));
      break;
    }
    if (step.raise_send_buffer) {
      const int size = CLIENT_SOCKET_BUFFER;
      ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    const std::span<OutMessage> batch = machine.batch();
    if (step.act == WriterMachine::Act::write_small) {
      if (!co_await socket->write_small(batch)) break;
    } else if (!co_await socket->write(batch[0])) {
      break;
    }
    if (machine.ends_after()) break;
    for (OutMessage& written : batch) {
      give_back_reply_buffer(std::move(written.data));
      // What a pulled reply held (the text it was written from) goes now,
      // off the worker, not with the next message.
      if (written.pulled) {
        note_pulled_reply_written(written.pulled->size());
        runtime::release_on_pool(strand, std::move(written.pulled));
      }
    }
  }
  lane->queue.reset();
}

namespace {

// One request frame: parsed, checked against the in-flight limit and handed
// to the ops. The op "frames" runs here, uncounted, and replaces `frames`
// when it succeeds.
Awaitable<void> take_request(const std::shared_ptr<Connection>& connection, std::string text,
                             std::unique_ptr<FramesRelay>& frames) {
  // A large frame (a 16 MiB append) takes tens of milliseconds to read, and
  // milliseconds more to free: on the offload pool, the connection waiting
  // for it but not the worker.
  auto request = co_await runtime::offload_if(text.size() >= LARGE_MESSAGE_BYTES, [&] {
    auto read = read_request(text);
    std::string().swap(text);
    return read;
  });
  if (!request) {
    co_await connection->send(OutMessage::text(protocol::encode_request_error_frame(request.error(), nullptr)));
    co_return;
  }
  if (request->op == "frames") {
    auto relay = connection->server->protocols->enter_frames(*connection, request->args);
    if (!relay) {
      co_await send_reply(*connection, request->id, OpOutcome(relay.error()));
      co_return;
    }
    // A previous relay is let go: its stream closes and the surface forgets
    // it at its next fan-out.
    if (frames) frames->abandon();
    frames = std::move(*relay);
    json::Object ok;
    ok.emplace("ok", json::Value(true));
    co_await send_reply(*connection, request->id, OpOutcome(json::Value(std::move(ok))));
    co_return;
  }
  const std::uint64_t limit = connection->server->inflight;
  const std::uint64_t before = connection->inflight.fetch_add(1);
  if (before >= limit) {
    connection->inflight.fetch_sub(1);
    protocol::ErrorBody busy =
        protocol::make_error(protocol::ErrorCode::backpressure, qm::fill("{} requests already in flight", limit));
    busy.retry_after_ms = 50;
    co_await send_reply(*connection, request->id, OpOutcome(std::move(busy)));
    co_return;
  }
  co_await connection->server->protocols->hand_request(connection, std::move(*request));
}

}  // namespace

Awaitable<void> serve_protocol_two(std::shared_ptr<WsSocket> socket, std::shared_ptr<IpcServer> server,
                                   runtime::ScopedTask reader, InboundQueue::Receiver incoming) {
  const runtime::Executor strand = co_await boost::asio::this_coro::executor;
  runtime::Watch<bool>::Receiver shutdown = server->shutdown.subscribe();

  auto [outbound_tx, outbound_rx] = make_outbound_queue(2 * server->inflight + 16);
  // (A named variable: g++ 12 destroys a braced temporary in a coroutine's
  // call twice.)
  WriterOptions writer_options{true, server->outbound_stall, server};
  std::shared_ptr<WriterLane> lane = make_writer_lane(std::move(outbound_rx), socket);
  runtime::TaskHandle writer = runtime::spawn_on(strand, run_writer(lane, std::move(writer_options)), "ipc writer");
  auto connection = std::make_shared<Connection>(server, std::move(outbound_tx), std::move(lane), strand);

  std::unique_ptr<FramesRelay> frames;
  bool grace = false;
  for (bool serving = true; serving;) {
    std::vector<runtime::Selectable*> sources{&shutdown, &incoming};
    if (frames) sources.push_back(frames.get());
    const std::size_t ready = co_await runtime::select(std::move(sources));
    if (ready == 0) {
      shutdown.mark_seen();
      co_await connection->send(OutMessage::text("{\"event\":\"daemon.draining\"}"));
      connection->draining.publish(true);
      // A request already running is answered before the close (it may
      // have changed a document); one not yet taken from the socket is left
      // there, not carried out.
      while (connection->inflight.load() > 0) co_await connection->request_ended.notified();
      co_await queue_close(*connection, 1001, "the daemon is stopping");
      grace = true;
      break;
    }
    if (ready == 2) {
      FramesRelay::Next next = frames->to_client();
      if (next.step == FramesRelay::Step::item) {
        co_await connection->send(OutMessage::binary(std::move(next.bytes)));
      } else if (next.step == FramesRelay::Step::ended) {
        co_await queue_close(*connection, 1013, "the surface was released");
        grace = true;
        serving = false;
      }
      continue;
    }
    std::optional<InMessage> message = incoming.try_recv();
    if (!message) {
      if (incoming.finished()) break;  // the reader is gone: the client's end
      continue;
    }
    switch (message->kind) {
      case InMessage::Kind::text:
        if (!frames) co_await take_request(connection, std::move(message->data), frames);
        break;
      case InMessage::Kind::binary:
        if (frames) {
          if (!co_await frames->from_client(message->data, connection->outbound)) {
            co_await queue_close(*connection, 1013, "the warm session cannot hold more writes");
            grace = true;
            serving = false;
          }
          break;
        }
        co_await queue_close(*connection, 1002, "a binary frame outside frames mode");
        grace = true;
        serving = false;
        break;
      case InMessage::Kind::too_large:
        co_await queue_close(*connection, 1009, "frame too large");
        grace = true;
        serving = false;
        break;
      case InMessage::Kind::refused:
        co_await queue_close(*connection, message->code, message->data);
        grace = true;
        serving = false;
        break;
      case InMessage::Kind::closed:
        serving = false;
        break;
    }
    // A large frame the ops did not take over (frames mode's updates) is
    // freed off the worker.
    if (message->data.capacity() >= LARGE_MESSAGE_BYTES) runtime::release_on_pool(strand, std::move(message->data));
  }
  if (grace) co_await runtime::sleep_for(CLOSE_GRACE);

  // Teardown: stop reading, leave frames mode, end subscriptions and
  // handles (closing the tables against results that arrive late), wait for
  // the requests still running, then for the writer.
  reader = runtime::ScopedTask();
  incoming.reset();
  frames.reset();
  for (const runtime::TaskHandle& task : server->protocols->close_connection(*connection)) co_await task.join();
  while (connection->inflight.load() > 0) co_await connection->request_ended.notified();
  connection.reset();
  co_await writer.join();
}

}  // namespace qm::ipc
