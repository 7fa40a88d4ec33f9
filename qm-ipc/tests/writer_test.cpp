// The connection writer against a client that stops reading, over a socket
// pair whose client side is driven by hand: what waits for such a client is
// bounded in bytes, the client is closed with 1008 once its queue has stayed
// full with nothing written for the stall limit (and gets that Close if it
// reads again), a client that never reads again is dropped, and a client
// that reads slowly is left alone. Beside them, what the framing and
// batching rules give on a real socket and WebSocket stream (the rules
// themselves are tables in write_machine_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "qm/ipc/conn/connection.hpp"
#include "qm/ipc/conn/reply_buffers.hpp"
#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/conn/ws_socket.hpp"
#include "qm/runtime/runtime.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/timer.hpp"
#include "qm/runtime/watch.hpp"
#include "bare_protocols.hpp"
#include "held_payload.hpp"
#include "test_support.hpp"

namespace qm::ipc {
namespace {

using namespace std::chrono_literals;
using runtime::Awaitable;

using testing::HeldPayload;
using testing::read_exactly;
using testing::upgrade;
using testing::write_all;

// One frame of the server (unmasked): opcode and payload.
struct Frame {
  int opcode = -1;  // -1: the stream ended
  std::string payload;
};

Frame read_frame(int fd) {
  Frame frame;
  std::string head;
  if (!read_exactly(fd, head, 2)) return frame;
  std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
  std::string extended;
  if (length == 126 || length == 127) {
    if (!read_exactly(fd, extended, length == 126 ? 2 : 8)) return frame;
    length = 0;
    for (char c : extended) length = (length << 8) | static_cast<unsigned char>(c);
  }
  if (!read_exactly(fd, frame.payload, length)) return frame;
  frame.opcode = static_cast<unsigned char>(head[0]) & 0x0f;
  return frame;
}

// The writer's stall clock, stepped by the test: the watch looks when the
// time it waits for has come, and only then.
class SteppedClock final : public StallClock {
 public:
  runtime::TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  runtime::Awaitable<void> sleep_until(runtime::TimePoint t) override {
    runtime::Watch<int>::Receiver moved = moved_.subscribe();
    while (now() < t) co_await moved.changed();
  }
  void advance(runtime::Nanos d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    moved_.publish(0);
  }

 private:
  std::mutex mu_;
  runtime::TimePoint now_{};
  runtime::Watch<int>::Sender moved_ = runtime::Watch<int>::create(0).first;
};

class Writer : public ::testing::Test {
 protected:
  static constexpr std::size_t MESSAGE_BYTES = 1'800'000;  // a read of a 1 MiB document, about

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[0];
    auto socket = register_connection(rt_.executor(), platform::UniqueFd(fds[1]), std::make_shared<ClientSockets>());
    ASSERT_TRUE(socket.has_value());
    socket_ = *socket;
    ServerConfig config;
    config.outbound_stall = STALL;
    server_ = std::make_shared<IpcServer>(config, ServerServices{}, rt_.executor(), testing::bare_protocols());
  }
  void TearDown() override {
    if (client_ >= 0) ::close(client_);
    rt_.shutdown();
  }

  // Accepts the WebSocket and runs the writer on the socket's strand; gives
  // the queue's sending side and the writer task. With `with_reader`, a
  // reader that answers Pings, as a connection's does, starts once the
  // handshake is over (the stream is opened only then: a read begun before
  // would find its state reset under it).
  std::pair<OutboundQueue::Sender, runtime::TaskHandle> start(bool with_reader = false) {
    auto [tx, rx] = make_outbound_queue(80);
    auto body = [](std::shared_ptr<WsSocket> ws, OutboundQueue::Receiver queue, std::shared_ptr<IpcServer> server,
                   std::shared_ptr<StallClock> clock, bool with_reader) -> Awaitable<void> {
      if (!co_await ws->accept()) co_return;
      if (with_reader) runtime::spawn_on(ws->executor(), read_until_closed(ws), "test reader").detach();
      WriterOptions options{true, server->outbound_stall, server, std::move(clock)};
      co_await run_writer(std::move(queue), ws, std::move(options));
    };
    runtime::TaskHandle writer = runtime::spawn_on(socket_->executor(),
                                                   body(socket_, std::move(rx), server_, clock_, with_reader), "test writer");
    const std::string answer = upgrade(client_);
    EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    return {std::move(tx), std::move(writer)};
  }

  static Awaitable<void> read_until_closed(std::shared_ptr<WsSocket> ws) {
    for (;;) {
      const InMessage message = co_await ws->read_message();
      if (message.kind == InMessage::Kind::closed || message.kind == InMessage::Kind::too_large) co_return;
    }
  }

  // A producer that queues large replies until a send fails; it records the
  // most the queue held.
  struct Producer {
    std::atomic<std::size_t> sent{0};
    std::atomic<std::size_t> most_queued{0};
    std::promise<void> done;
  };
  std::shared_ptr<Producer> produce(OutboundQueue::Sender tx) {
    auto producer = std::make_shared<Producer>();
    auto body = [](OutboundQueue::Sender tx, std::shared_ptr<Producer> p) -> Awaitable<void> {
      while (co_await tx.send(OutMessage::text(std::string(MESSAGE_BYTES, 'x')))) {
        ++p->sent;
        p->most_queued = std::max<std::size_t>(p->most_queued, tx.weight());
      }
      p->done.set_value();
    };
    runtime::spawn(rt_.executor(), body(std::move(tx), producer), "test producer").detach();
    return producer;
  }

  // Steps the stall clock a quarter of the limit at a time until `done`
  // (the real-time limit only stops a hang): the writer goes on writing
  // until the socket is full, and the watch counts the limit from there.
  template <class Done>
  bool step_until(Done done) {
    for (const auto end = std::chrono::steady_clock::now() + 1min; !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      clock_->advance(STALL / 4);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  void wait_for_stall() {
    ASSERT_TRUE(step_until([&] { return server_->stalled_clients.load() != 0; }));
    ASSERT_EQ(server_->stalled_clients.load(), 1u);
  }

  static constexpr std::chrono::milliseconds STALL{1000};
  std::shared_ptr<SteppedClock> clock_ = std::make_shared<SteppedClock>();
  runtime::Runtime rt_{2};
  int client_ = -1;
  std::shared_ptr<WsSocket> socket_;
  std::shared_ptr<IpcServer> server_;
};

// Small messages queued together go out together: whatever joins or ends a
// batch (a message too large for one, one that would overfill it, a Binary
// among Texts, an empty one, the Close), every message arrives whole, once,
// in order, the Close last.
TEST_F(Writer, QueuedMessagesArriveWholeAndInOrder) {
  std::vector<OutMessage> messages;
  for (int i = 0; i < 400; ++i) {
    const std::size_t size = i % 50 == 7   ? SMALL_MESSAGE_BYTES
                             : i % 50 == 8 ? SMALL_MESSAGE_BYTES + 1
                             : i % 50 == 9 ? 100 * 1024
                             : i % 13 == 0 ? 0
                                           : static_cast<std::size_t>(20 + i * 37 % 900);
    std::string data(size, static_cast<char>('a' + i % 26));
    if (!data.empty()) data[0] = static_cast<char>(i % 128);
    messages.push_back(i % 11 == 0 ? OutMessage::binary(std::move(data)) : OutMessage::text(std::move(data)));
  }
  auto [tx, writer] = start();
  auto body = [](OutboundQueue::Sender tx, std::vector<OutMessage> messages) -> Awaitable<void> {
    for (OutMessage& message : messages) co_await tx.send(std::move(message));
    co_await tx.send(OutMessage::close(1000, "done"));
  };
  runtime::spawn(rt_.executor(), body(std::move(tx), messages), "test producer").detach();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Frame frame = read_frame(client_);
    ASSERT_EQ(frame.opcode, messages[i].kind == OutMessage::Kind::text ? 0x1 : 0x2) << i;
    ASSERT_EQ(frame.payload, messages[i].data) << i;
  }
  const Frame close = read_frame(client_);
  ASSERT_EQ(close.opcode, 0x8);
  EXPECT_EQ(close.payload.substr(2), "done");
  ::shutdown(client_, SHUT_RDWR);
}

// Large messages go out in frames sent from the offload pool, while the
// connection's reader answers the client's Pings: every Pong comes between
// two frames, never inside one, and every message arrives whole, in order,
// in frames of at most the write buffer's size, whether it was held whole
// or pulled as it was sent (every other one).
// The client reads only after it has sent its Pings, so the writer is in
// the middle of a message, waiting for room, when they are answered.
TEST_F(Writer, PongsComeBetweenTheFramesOfLargeMessages) {
  constexpr int PINGS = 20;
  std::vector<std::string> messages;
  for (int i = 0; i < 4; ++i) {
    std::string data(MESSAGE_BYTES + static_cast<std::size_t>(i) * 70'001, '\0');
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>('a' + (j * 7 + static_cast<std::size_t>(i)) % 26);
    messages.push_back(std::move(data));
  }
  auto [tx, writer] = start(/*with_reader=*/true);
  auto body = [](OutboundQueue::Sender tx, std::vector<std::string> messages) -> Awaitable<void> {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // (A named message: g++ 12 mishandles the temporaries of a
      // conditional expression in a coroutine's call.)
      OutMessage message = OutMessage::text(std::move(messages[i]));
      if (i % 2 == 1) message = OutMessage::pulled_text(std::make_shared<HeldPayload>(std::move(message.data)));
      co_await tx.send(std::move(message));
    }
  };
  runtime::spawn(rt_.executor(), body(std::move(tx), messages), "test producer").detach();
  for (int i = 0; i < PINGS; ++i) {
    // A masked Ping with a zero mask and its number as payload.
    const std::string payload = std::to_string(i);
    std::string ping{static_cast<char>(0x89), static_cast<char>(0x80 | payload.size())};
    ping.append(4, '\0');
    ASSERT_TRUE(write_all(client_, ping + payload));
  }
  std::vector<std::string> got;
  std::string message;
  int pongs = 0;
  bool in_message = false;
  while (got.size() < messages.size() || pongs < PINGS) {
    const Frame frame = read_frame(client_);
    ASSERT_NE(frame.opcode, -1) << "the stream ended";
    if (frame.opcode == 0xA) {
      EXPECT_EQ(frame.payload, std::to_string(pongs)) << "a Pong out of order or cut into";
      ++pongs;
      continue;
    }
    // A Text frame begins a message, continuations carry it on; the last
    // frame of a message is told by its length adding up.
    ASSERT_EQ(frame.opcode, in_message ? 0x0 : 0x1) << "after " << got.size() << " messages";
    ASSERT_LE(frame.payload.size(), CLIENT_BUFFER_BYTES);
    in_message = true;
    message += frame.payload;
    ASSERT_LE(message.size(), messages[got.size()].size());
    if (message.size() == messages[got.size()].size()) {
      EXPECT_TRUE(message == messages[got.size()]) << "message " << got.size();
      got.push_back(std::move(message));
      message.clear();
      in_message = false;
    }
  }
  ::shutdown(client_, SHUT_RDWR);
}

// Replies sent straight from the connection's strand (send_now) and
// messages queued beside them arrive whole and in the order they were given,
// also when the socket takes a frame only in part: a small send buffer and a
// client that reads in bursts make the socket full or take part of a frame.
// With the client's Pings answered meanwhile (the second case), every Ping
// is answered, in order, each Pong between two frames, never inside one
// begun in part (the Close waits until the client has them all: a stream
// that is closing answers no more Pings).
TEST_F(Writer, MessagesSentStraightAndQueuedArriveWholeAndInOrder) {
  for (const bool pings : {false, true}) {
    SCOPED_TRACE(pings ? "with Pings" : "without Pings");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    platform::UniqueFd client(fds[0]);
    auto registered = register_connection(rt_.executor(), platform::UniqueFd(fds[1]), std::make_shared<ClientSockets>());
    ASSERT_TRUE(registered.has_value());
    const std::shared_ptr<WsSocket> socket = *registered;
    const int small_buffer = 16 * 1024;  // the kernel doubles it
    ASSERT_EQ(::setsockopt(socket->native_handle(), SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer), 0);
    auto [tx, rx] = make_outbound_queue(80);
    std::shared_ptr<WriterLane> lane = make_writer_lane(std::move(rx), socket);
    auto connection = std::make_shared<Connection>(server_, std::move(tx), lane);
    // (The stall clock stands still: a reader paused by a busy machine is
    // never taken for one that stopped.)
    auto writer_body = [](std::shared_ptr<WsSocket> ws, std::shared_ptr<WriterLane> lane,
                          std::shared_ptr<IpcServer> server, std::shared_ptr<StallClock> clock,
                          bool pings) -> Awaitable<void> {
      if (!co_await ws->accept()) co_return;
      if (pings) runtime::spawn_on(ws->executor(), read_until_closed(ws), "test reader").detach();
      WriterOptions options{false, server->outbound_stall, server, std::move(clock)};
      co_await run_writer(std::move(lane), std::move(options));
    };
    runtime::spawn_on(socket->executor(), writer_body(socket, lane, server_, clock_, pings), "test writer").detach();
    lane.reset();
    ASSERT_EQ(upgrade(client.get()).rfind("HTTP/1.1 101", 0), 0u);

    std::vector<std::string> messages;
    for (int i = 0; i < 300; ++i) {
      const std::size_t size = i % 7 == 0 ? SMALL_MESSAGE_BYTES : static_cast<std::size_t>(10 + i * 53 % 3000);
      messages.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    }
    auto straight = std::make_shared<std::atomic<int>>(0);
    auto [close_now, may_close] = runtime::Watch<bool>::create(false);
    auto producer = [](std::shared_ptr<Connection> connection, std::vector<std::string> messages,
                       std::shared_ptr<std::atomic<int>> straight,
                       runtime::Watch<bool>::Receiver may_close) -> Awaitable<void> {
      for (std::size_t i = 0; i < messages.size(); ++i) {
        OutMessage message = OutMessage::text(messages[i]);
        if (i % 5 != 0 && connection->send_now(message)) {
          ++*straight;
        } else {
          co_await connection->send(std::move(message));
        }
        if (i % 3 == 0 || i < 100) co_await runtime::sleep_for(std::chrono::microseconds(100));
      }
      while (!may_close.get()) co_await may_close.changed();
      co_await connection->send(OutMessage::close(1000, "done"));
    };
    // On the socket's strand, as the connection loop.
    runtime::spawn_on(socket->executor(), producer(connection, messages, straight, std::move(may_close)),
                      "test producer")
        .detach();
    connection.reset();
    int pings_sent = 0;
    int pongs = 0;
    for (std::size_t i = 0; i < messages.size();) {
      if (i % 40 == 0) std::this_thread::sleep_for(2ms);  // let the socket fill
      if (pings && i % 4 == 0 && pings_sent <= pongs + 4) {
        // A masked Ping with a zero mask and its number as payload.
        const std::string payload = std::to_string(pings_sent++);
        std::string ping{static_cast<char>(0x89), static_cast<char>(0x80 | payload.size())};
        ping.append(4, '\0');
        ASSERT_TRUE(write_all(client.get(), ping + payload));
      }
      const Frame frame = read_frame(client.get());
      if (pings && frame.opcode == 0xA) {
        ASSERT_EQ(frame.payload, std::to_string(pongs)) << "a Pong out of order or cut into, after message " << i;
        ++pongs;
        continue;
      }
      ASSERT_EQ(frame.opcode, 0x1) << i;
      ASSERT_EQ(frame.payload, messages[i]) << i;
      ++i;
    }
    while (pongs < pings_sent) {
      const Frame pong = read_frame(client.get());
      ASSERT_EQ(pong.opcode, 0xA) << "after every message, " << pongs << " of " << pings_sent << " Pongs";
      ASSERT_EQ(pong.payload, std::to_string(pongs)) << "a Pong out of order or cut into, at the end";
      ++pongs;
    }
    close_now.publish(true);
    const Frame close = read_frame(client.get());
    ASSERT_EQ(close.opcode, 0x8);
    EXPECT_EQ(close.payload.substr(2), "done");
    EXPECT_GT(straight->load(), 0);
    if (pings) {
      EXPECT_GT(pongs, 0);
    }
    ::shutdown(client.get(), SHUT_RDWR);
  }
}

TEST_F(Writer, AClientThatStopsReadingHoldsBoundedBytesAndIsClosedWith1008) {
  auto [tx, writer] = start();
  auto producer = produce(tx);
  wait_for_stall();
  // What waited for the client: the queue's bound, passed by one message
  // at most (the message that found the queue just under it).
  std::fprintf(stderr, "a stalled client held %.1f MB of queued replies\n", producer->most_queued.load() / 1e6);
  EXPECT_LE(producer->most_queued.load(), OUTBOUND_QUEUE_BYTES + MESSAGE_BYTES);

  // The client reads again: what was already on its way, then the Close.
  Frame frame;
  std::size_t data_frames = 0;
  for (frame = read_frame(client_); frame.opcode == 0x1 || frame.opcode == 0x0; frame = read_frame(client_)) {
    ++data_frames;
  }
  ASSERT_EQ(frame.opcode, 0x8) << "after " << data_frames << " data frames";
  ASSERT_GE(frame.payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]), 1008);
  EXPECT_EQ(frame.payload.substr(2), STALLED_CLIENT_REASON);

  // The queued replies were dropped and the producer stopped waiting.
  ASSERT_EQ(producer->done.get_future().wait_for(1min), std::future_status::ready);
  EXPECT_EQ(tx.weight(), 0u);
  EXPECT_TRUE(tx.is_closed());
  ::shutdown(client_, SHUT_RDWR);
}

TEST_F(Writer, AClientThatNeverReadsAgainIsDropped) {
  auto [tx, writer] = start();
  auto producer = produce(tx);
  wait_for_stall();
  // Nothing is read: another stall limit later the socket is dropped, the
  // writer ends and the producer's send fails.
  std::future<void> done = producer->done.get_future();
  ASSERT_TRUE(step_until([&] { return done.wait_for(0s) == std::future_status::ready; }));
  // (The writer drops its queue before its task has quite ended.)
  rt_.block_on(writer.join());
  EXPECT_TRUE(tx.is_closed());
}

// A client that keeps reading, however slowly, is never taken for one that
// stopped, even with its queue full all along.
TEST_F(Writer, AClientThatReadsSlowlyIsNotClosed) {
  auto [tx, writer] = start();
  auto producer = produce(tx);
  // Reading 64 KiB per eighth of the stall limit, for three limits: about
  // 0.5 MB/s against replies of 1.8 MB, so the queue stays full.
  std::string chunk;
  for (int eighth = 0; eighth < 24; ++eighth) {
    ASSERT_TRUE(read_exactly(client_, chunk, 64 * 1024));
    clock_->advance(STALL / 8);
  }
  EXPECT_EQ(server_->stalled_clients.load(), 0u);
  EXPECT_FALSE(tx.is_closed());
  tx.reset();
  ::shutdown(client_, SHUT_RDWR);
  EXPECT_EQ(producer->done.get_future().wait_for(1min), std::future_status::ready);
}

}  // namespace
}  // namespace qm::ipc

namespace qm::ipc {
namespace {

// Spare reply buffers: only large ones are kept, the largest few within the
// bound, the largest is taken first, and all go when memory is handed back.
TEST(ReplyBuffers, KeepsTheLargestFewAndLetsThemGo) {
  constexpr std::size_t MiB = 1024 * 1024;
  const auto buffer = [](std::size_t capacity) {
    std::string s;
    s.reserve(capacity);
    s = "written";
    return s;
  };
  release_spare_reply_buffers();
  give_back_reply_buffer(buffer(MIN_SPARE_REPLY_BYTES / 2));
  EXPECT_EQ(spare_reply_bytes(), 0u);
  EXPECT_EQ(take_reply_buffer().capacity(), std::string().capacity());

  for (std::size_t mib : {2, 4, 3, 1}) give_back_reply_buffer(buffer(mib * MiB));
  ASSERT_EQ(SPARE_REPLY_BUFFERS, 2u);
  EXPECT_GE(spare_reply_bytes(), 7 * MiB);
  EXPECT_LT(spare_reply_bytes(), 8 * MiB);
  for (std::size_t mib : {4, 3}) {
    std::string taken = take_reply_buffer();
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), mib * MiB);
    EXPECT_LT(taken.capacity(), (mib + 1) * MiB);
  }
  EXPECT_EQ(spare_reply_bytes(), 0u);

  give_back_reply_buffer(buffer(MAX_SPARE_REPLY_BYTES - 8 * MiB));
  give_back_reply_buffer(buffer(16 * MiB));
  EXPECT_LE(spare_reply_bytes(), MAX_SPARE_REPLY_BYTES);
  release_spare_reply_buffers();
  EXPECT_EQ(spare_reply_bytes(), 0u);
}

}  // namespace
}  // namespace qm::ipc
