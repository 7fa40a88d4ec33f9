// The client WebSocket's size limit, driven byte by byte from the client's
// side of a socket pair: a frame is refused as soon as its header announces
// more than the limit (so a connection never buffers the limit's worth of a
// frame it will refuse), while a fragmented message and a frame of exactly
// the limit's announced length are read as usual.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <cstdint>
#include <future>
#include <string>
#include <vector>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qm/ipc/conn/server.hpp"
#include "qm/ipc/conn/ws_socket.hpp"
#include "qm/runtime/runtime.hpp"
#include "qm/runtime/task.hpp"
#include "qm/runtime/watch.hpp"
#include "test_support.hpp"

namespace qm::ipc {
namespace {

using namespace std::chrono_literals;
using runtime::Awaitable;

using testing::upgrade;
using testing::write_all;

// A masked client frame header: opcode (with FIN when `fin`), the announced
// payload length, and a zero mask (payload bytes go out as they are).
std::string frame_header(std::uint8_t opcode, bool fin, std::uint64_t length) {
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  if (length < 126) {
    h.push_back(static_cast<char>(0x80 | length));
  } else if (length < 65536) {
    h.push_back(static_cast<char>(0x80 | 126));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length & 0xff));
  } else {
    h.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  h.append(4, '\0');
  return h;
}

// The sockets' clock, stepped by the test, which can wait until someone
// sleeps on it (a message's time limit being watched).
class SteppedSocketClock final : public ConnClock {
 public:
  runtime::TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Awaitable<void> sleep_until(runtime::TimePoint t) override {
    runtime::Watch<int>::Receiver moved = moved_.subscribe();
    Asleep asleep(*this, t);
    while (now() < t) co_await moved.changed();
  }
  void advance(runtime::Nanos d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    moved_.publish(0);
  }
  // Waits until someone sleeps on the clock until `t` (a minute at most,
  // against a hang).
  bool wait_for_sleeper_until(runtime::TimePoint t) {
    std::unique_lock lock(mu_);
    return asleep_cv_.wait_for(lock, 1min, [&] { return wakes_.contains(t); });
  }

 private:
  class Asleep {
   public:
    Asleep(SteppedSocketClock& clock, runtime::TimePoint t) : clock_(clock), t_(t) {
      {
        std::lock_guard lock(clock_.mu_);
        clock_.wakes_.insert(t_);
      }
      clock_.asleep_cv_.notify_all();
    }
    ~Asleep() {
      std::lock_guard lock(clock_.mu_);
      clock_.wakes_.erase(clock_.wakes_.find(t_));
    }
    Asleep(const Asleep&) = delete;
    Asleep& operator=(const Asleep&) = delete;

   private:
    SteppedSocketClock& clock_;
    runtime::TimePoint t_;
  };

  std::mutex mu_;
  std::condition_variable asleep_cv_;
  std::multiset<runtime::TimePoint> wakes_;
  runtime::TimePoint now_{};
  runtime::Watch<int>::Sender moved_ = runtime::Watch<int>::create(0).first;
};

class ClientSide : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[0];
    server_fd_ = platform::UniqueFd(fds[1]);
  }
  void TearDown() override {
    if (client_ >= 0) ::close(client_);
  }

  // Accepts the WebSocket on the server side and reads one message; the
  // result comes through the future.
  std::future<InMessage> serve_one() {
    auto socket = register_connection(rt_.executor(), std::move(server_fd_), sockets_);
    EXPECT_TRUE(socket.has_value());
    auto result = std::make_shared<std::promise<InMessage>>();
    auto future = result->get_future();
    auto body = [](std::shared_ptr<WsSocket> ws, std::shared_ptr<std::promise<InMessage>> out) -> Awaitable<void> {
      if (!co_await ws->accept()) {
        out->set_value(InMessage{InMessage::Kind::closed, "handshake failed"});
        co_return;
      }
      out->set_value(co_await ws->read_message());
    };
    runtime::Executor strand = (*socket)->executor();
    runtime::spawn_on(strand, body(*socket, result), "test server").detach();
    return future;
  }

  // The upgrade request, and the server's answer read up to its blank line.
  void handshake() {
    const std::string answer = upgrade(client_);
    ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
  }

  runtime::Runtime rt_{2};
  int client_ = -1;
  platform::UniqueFd server_fd_;
  std::shared_ptr<SteppedSocketClock> clock_ = std::make_shared<SteppedSocketClock>();
  std::shared_ptr<ClientSockets> sockets_ = std::make_shared<ClientSockets>(UnfinishedLimits{}, clock_);
};

TEST_F(ClientSide, AFrameAnnouncingMoreThanTheLimitIsRefusedFromItsHeader) {
  struct Case {
    const char* what;
    std::uint64_t announced;
  } cases[] = {
      {"100 MiB", 100ull << 20},
      {"one byte over", MAX_CLIENT_MESSAGE_BYTES + 1},
      {"the largest length a header can carry", 0x7fffffffffffffffull},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    auto result = serve_one();
    handshake();
    // 64 KiB of the frame, and nothing more: the refusal must not wait for
    // the limit's worth of it.
    // (The server may close before it has read all of it.)
    write_all(client_, frame_header(0x2, true, c.announced) + std::string(64 * 1024, 'x'));
    ASSERT_EQ(result.wait_for(1min), std::future_status::ready) << c.what << ": still reading the frame";
    EXPECT_EQ(result.get().kind, InMessage::Kind::too_large) << c.what;
  }
}

// Unfinished messages are bounded in total bytes over all connections and
// in time: past either the read ends with the close to give, and the bytes
// it held are counted no more.
TEST_F(ClientSide, UnfinishedMessagesAreBoundedInBytesAndTime) {
  struct Case {
    const char* what;
    UnfinishedLimits limits;
    std::size_t sent;
    std::uint16_t code;
    const char* reason;
  } cases[] = {
      {"over the total", {256u * 1024, std::chrono::milliseconds(60000)}, 512u * 1024, 1013,
       "the daemon holds too many unfinished messages; try again later"},
      {"over the time", {256u * 1024 * 1024, std::chrono::milliseconds(300)}, 16u * 1024, 1008,
       "a message took longer than 300ms to arrive"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    // A clock of its own: the watch of the case before may still be
    // sleeping on the last one.
    clock_ = std::make_shared<SteppedSocketClock>();
    sockets_ = std::make_shared<ClientSockets>(c.limits, clock_);
    auto result = serve_one();
    handshake();
    // A frame of 1 MiB of which only `sent` bytes come.
    const runtime::TimePoint due = clock_->now() + c.limits.time;
    write_all(client_, frame_header(0x2, true, 1u << 20) + std::string(c.sent, 'x'));
    if (c.code == 1008) {
      // The message has begun once its time limit is watched: the limit
      // passes.
      ASSERT_TRUE(clock_->wait_for_sleeper_until(due)) << c.what;
      clock_->advance(c.limits.time);
    }
    ASSERT_EQ(result.wait_for(1min), std::future_status::ready) << c.what;
    InMessage m = result.get();
    EXPECT_EQ(m.kind, InMessage::Kind::refused) << c.what;
    EXPECT_EQ(m.code, c.code) << c.what;
    EXPECT_EQ(m.data, c.reason) << c.what;
    EXPECT_EQ(sockets_->unfinished_bytes(), 0u) << c.what;
  }
}

// What the server sends until the end of its stream (or a minute against a
// hang).
std::string read_to_end(int fd) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + 1min;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// A refused message is answered as a connection answers it: the reply
// queued before the Close, then the Close with the code and reason the
// read gave, then the end of the stream. A message over its time limit
// leaves the WebSocket stream unusable (its read was cut off mid-frame), and
// still its client gets the Close, not just the end of the stream.
TEST_F(ClientSide, ARefusedMessageIsAnsweredWithAClose) {
  struct Case {
    const char* what;
    UnfinishedLimits limits;
    std::size_t sent;
    std::string close;  // the Close frame's payload
  } cases[] = {
      {"over the total", {256u * 1024, std::chrono::milliseconds(60000)}, 512u * 1024,
       "\x03\xf5" "the daemon holds too many unfinished messages; try again later"},
      {"over the time", {256u * 1024 * 1024, std::chrono::milliseconds(300)}, 16u * 1024,
       "\x03\xf0" "a message took longer than 300ms to arrive"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    clock_ = std::make_shared<SteppedSocketClock>();
    sockets_ = std::make_shared<ClientSockets>(c.limits, clock_);
    auto socket = register_connection(rt_.executor(), std::move(server_fd_), sockets_);
    ASSERT_TRUE(socket.has_value());
    auto body = [](std::shared_ptr<WsSocket> ws) -> Awaitable<void> {
      if (!co_await ws->accept()) co_return;
      InMessage m = co_await ws->read_message();
      if (m.kind != InMessage::Kind::refused) co_return;
      co_await ws->write(OutMessage::text("reply"));
      co_await ws->write(OutMessage::close(m.code, m.data));
      ws->close_now();
    };
    runtime::Executor strand = (*socket)->executor();
    runtime::spawn_on(strand, body(*socket), "test server").detach();
    handshake();
    const runtime::TimePoint due = clock_->now() + c.limits.time;
    write_all(client_, frame_header(0x2, true, 1u << 20) + std::string(c.sent, 'x'));
    if (c.close.substr(0, 2) == "\x03\xf0") {
      ASSERT_TRUE(clock_->wait_for_sleeper_until(due)) << c.what;
      clock_->advance(c.limits.time);
    }
    const std::string frames = read_to_end(client_);
    const std::string expected =
        std::string("\x81\x05reply", 7) + "\x88" + static_cast<char>(c.close.size()) + c.close;
    EXPECT_EQ(frames, expected) << c.what;
  }
}

TEST_F(ClientSide, AFrameOfExactlyTheLimitIsNotRefusedEarly) {
  auto result = serve_one();
  handshake();
  ASSERT_TRUE(write_all(client_, frame_header(0x2, true, MAX_CLIENT_MESSAGE_BYTES) + std::string(64 * 1024, 'x')));
  // The end of the stream comes after what was written: a read that
  // refused the frame early would have answered too_large before seeing it.
  ::shutdown(client_, SHUT_RDWR);
  ASSERT_EQ(result.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(result.get().kind, InMessage::Kind::closed);
}

TEST_F(ClientSide, AFragmentedMessageIsJoined) {
  auto result = serve_one();
  handshake();
  ASSERT_TRUE(write_all(client_, frame_header(0x1, false, 2) + "ab" + frame_header(0x0, false, 0) +
                                     frame_header(0x0, true, 3) + "cde"));
  ASSERT_EQ(result.wait_for(1min), std::future_status::ready);
  InMessage message = result.get();
  EXPECT_EQ(message.kind, InMessage::Kind::text);
  EXPECT_EQ(message.data, "abcde");
}

// Large messages grow in blocks made off the socket's strand: whatever the
// sizes of their frames, they arrive whole, byte for byte.
TEST_F(ClientSide, LargeMessagesArriveWholeInFramesOfAnySize) {
  struct Case {
    const char* what;
    std::uint8_t opcode;
    std::vector<std::size_t> frames;
  };
  const Case cases[] = {
      {"one frame just past growing in place", 0x2, {CLIENT_MESSAGE_GROWTH.in_place + 1}},
      {"one frame of 3 MiB", 0x2, {3u << 20}},
      {"a text in frames of uneven sizes", 0x1, {1, 300 * 1024, 0, (1u << 20) + 7, 5000, 2u << 20}},
  };
  for (const Case& c : cases) {
    if (client_ < 0) SetUp();  // a socket pair of its own for each case
    auto result = serve_one();
    handshake();
    std::string sent;
    std::string wire;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      const bool fin = i + 1 == c.frames.size();
      std::string payload(c.frames[i], '\0');
      for (char& ch : payload) ch = static_cast<char>('a' + (sent.size() + (&ch - payload.data())) % 26);
      wire += frame_header(i == 0 ? c.opcode : 0x0, fin, payload.size()) + payload;
      sent += payload;
    }
    ASSERT_TRUE(write_all(client_, wire)) << c.what;
    ASSERT_EQ(result.wait_for(1min), std::future_status::ready) << c.what;
    InMessage message = result.get();
    EXPECT_EQ(message.kind, c.opcode == 0x1 ? InMessage::Kind::text : InMessage::Kind::binary) << c.what;
    EXPECT_TRUE(message.data == sent) << c.what << ": " << message.data.size() << " bytes of " << sent.size();
    TearDown();
    client_ = -1;
  }
}

}  // namespace
}  // namespace qm::ipc
