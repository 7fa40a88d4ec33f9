// The write lane and the writer's choice of what to send next, stepped
// without a socket, a thread or a clock.
//
// The lane's table plays one socket that two writers share: frames of our
// own sent at once (the socket taking all of them, part or none), and the
// WebSocket stream's writes (a Pong, a Close, a frame of a large message),
// which begin, may be held, and end. Each row gives the events and the
// frames the client must see, whole and in order: a frame cut into by
// another shows as bytes that are not those frames.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qm/ipc/conn/write_machine.hpp"
#include "held_payload.hpp"

namespace qm::ipc {
namespace {

using testing::HeldPayload;

constexpr std::size_t ALL = static_cast<std::size_t>(-1);

std::string text_frame(std::string_view payload) {
  std::string out;
  put_frame(out, true, payload);
  return out;
}
// A message framed here in frames of 4 bytes, as a large one is.
constexpr std::size_t PIECE = 4;
std::string large_frames(std::string_view message) {
  std::vector<std::size_t> ends;
  const std::string headers = piece_headers(true, message.size(), PIECE, ends);
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    out.append(headers, start, ends[i] - start);
    out.append(message.substr(std::min(i * PIECE, message.size()), PIECE));
    start = ends[i];
  }
  return out;
}
// The same message pulled a frame at a time (in frames of 4 bytes).
std::string pulled_frames(std::string_view message) {
  PulledFrames frames(std::make_shared<HeldPayload>(std::string(message)), true, PIECE);
  std::string out, frame;
  while (frames.next(frame)) out += frame;
  EXPECT_FALSE(frames.failed());
  EXPECT_EQ(out.size(), framed_size(message.size(), PIECE));
  return out;
}

std::string pong(std::string_view payload) { return std::string("\x8a", 1) + static_cast<char>(payload.size()) + std::string(payload); }

// Frames of our own, framed and sent at once; the socket takes `takes`
// bytes of them.
struct Own {
  std::vector<std::string> messages;
  std::size_t takes = ALL;
  WireLane::AtOnce expect;
  bool stream_open = true;
};
// The stream begins a write of `bytes`, of which the socket takes `takes`
// at once; the rest goes when it ends. A held write goes whole once it
// starts.
struct Stream {
  std::string bytes;
  std::size_t takes = ALL;
};
struct StreamEnds {};
// The rest of frames of ours is written (or fails).
struct Rest {
  bool ok = true;
};
// A large message of ours, framed here, begins an asynchronous send (from
// the offload pool) when the lane lets it (`expect` now), the socket taking
// `takes` bytes of it at first.
struct Large {
  std::string message;
  std::size_t takes;
  WireLane::Begin expect = WireLane::Begin::now;
  bool pulled = false;  // its payload pulled a frame at a time (PulledFrames)
};
// That send ends: all of it written, or failed.
struct LargeEnds {
  bool ok = true;
};
// The socket is dropped (the stall watch's close).
struct Drop {};
// A read is cut off mid-message: what follows goes onto the bare socket.
struct Abandon {};

using Event = std::variant<Own, Stream, StreamEnds, Rest, Large, LargeEnds, Drop, Abandon>;

struct Case {
  const char* what;
  std::vector<Event> events;
  std::vector<std::string> wire;  // the frames the client sees, in order
  std::uint64_t written;          // payload bytes counted as written
};

// Plays a row: the socket's bytes as the client reads them.
class Player {
 public:
  std::string wire;
  WireLane lane;

  void play(const Event& event, std::size_t step) {
    std::visit([&](const auto& e) { on(e, step); }, event);
  }

 private:
  // The stream's write under way (what of it is still to go) or held.
  struct Write {
    std::string rest;
    bool held = false;
    bool dead = false;  // the socket failed or was dropped: it writes nothing
  };
  std::optional<Write> stream_;
  // A large message of ours under way: what is still to go, its payload.
  struct Pending {
    std::string rest;
    std::size_t payload;
  };
  std::optional<Pending> large_;
  bool broken_ = false;

  void on(const Own& e, std::size_t step) {
    std::vector<OutMessage> messages;
    for (const std::string& m : e.messages) messages.push_back(OutMessage::text(m));
    WireLane::AtOnce got = WireLane::AtOnce::failed;
    switch (lane.begin_own(e.stream_open)) {
      case WireLane::Begin::later:
        got = WireLane::AtOnce::later;
        break;
      case WireLane::Begin::failed:
        got = WireLane::AtOnce::failed;
        break;
      case WireLane::Begin::now: {
        const std::string_view frame = lane.frame(messages);
        const std::size_t took = std::min(e.takes, frame.size());
        wire.append(frame.substr(0, took));
        got = lane.own_sent(took);
        break;
      }
    }
    EXPECT_EQ(got, e.expect) << "step " << step;
  }
  void on(const Stream& e, std::size_t step) {
    ASSERT_FALSE(stream_) << "step " << step << ": the stream writes one at a time";
    if (lane.stream_begins() == WireLane::StreamWrite::hold) {
      stream_ = Write{e.bytes, true};
      return;
    }
    const std::size_t took = std::min(e.takes, e.bytes.size());
    wire.append(e.bytes, 0, took);
    stream_ = Write{e.bytes.substr(took)};
  }
  void on(const StreamEnds&, std::size_t step) {
    ASSERT_TRUE(stream_ && !stream_->held) << "step " << step << ": no stream write under way";
    if (!stream_->dead) wire += stream_->rest;
    stream_.reset();
    lane.stream_ended();
  }
  void on(const Rest& e, std::size_t step) {
    ASSERT_TRUE(lane.has_rest()) << "step " << step;
    if (e.ok) wire += lane.rest();
    broken_ = !e.ok;
    start_held(lane.rest_written(e.ok), step);
  }
  void on(const Large& e, std::size_t step) {
    const WireLane::Begin begin = lane.begin_own(true);
    EXPECT_EQ(begin, e.expect) << "step " << step;
    if (begin != WireLane::Begin::now) return;
    lane.own_begins();
    const std::string frames = e.pulled ? pulled_frames(e.message) : large_frames(e.message);
    const std::size_t took = std::min(e.takes, frames.size());
    wire.append(frames, 0, took);
    large_ = Pending{frames.substr(took), e.message.size()};
  }
  void on(const LargeEnds& e, std::size_t step) {
    ASSERT_TRUE(large_) << "step " << step << ": no large message under way";
    if (e.ok) wire += large_->rest;
    broken_ = !e.ok;
    const std::optional<std::size_t> payload = e.ok ? std::optional(large_->payload) : std::nullopt;
    large_.reset();
    start_held(lane.own_ended(payload), step);
  }
  void on(const Drop&, std::size_t step) {
    broken_ = true;
    start_held(lane.dropped(), step);
  }
  void on(const Abandon&, std::size_t) { lane.read_abandoned(); }

  void start_held(bool started, std::size_t step) {
    EXPECT_EQ(started, stream_ && stream_->held) << "step " << step;
    if (!started) return;
    stream_->held = false;
    stream_->dead = broken_;
  }
};

TEST(WireLane, FramesStayWholeWhateverTheSocketTakes) {
  const std::string a = "0123456789";
  const std::string big(300, 'b');  // a frame with a 16-bit length
  const Case cases[] = {
      {"frames of ours that the socket takes whole",
       {Own{{a}, ALL, WireLane::AtOnce::written}, Own{{"x", "", big}, ALL, WireLane::AtOnce::written}},
       {text_frame(a), text_frame("x"), text_frame(""), text_frame(big)},
       a.size() + 1 + big.size()},
      {"a full socket takes none: the message goes through the stream",
       {Own{{a}, 0, WireLane::AtOnce::later}, Stream{text_frame(a)}, StreamEnds{}},
       {text_frame(a)},
       0},
      // The fault that needed a loaded machine and many sanitizer runs to
      // show over a socket: the client's Ping is answered while a frame of
      // ours is half in the socket.
      {"a Pong the stream writes while a frame of ours is partly written waits for its rest",
       {Own{{a}, 5, WireLane::AtOnce::partly}, Stream{pong("p")}, Rest{}, StreamEnds{}},
       {text_frame(a), pong("p")},
       a.size()},
      {"the same for frames sent together, cut inside the second",
       {Own{{"first", a}, 9, WireLane::AtOnce::partly}, Stream{pong("q")}, Rest{}, StreamEnds{}},
       {text_frame("first"), text_frame(a), pong("q")},
       5 + a.size()},
      {"a frame of ours waits for a Pong the socket took in part",
       {Stream{pong("p"), 1}, Own{{a}, ALL, WireLane::AtOnce::later}, StreamEnds{}, Own{{a}, ALL, WireLane::AtOnce::written}},
       {pong("p"), text_frame(a)},
       a.size()},
      {"and for a frame of a large message under way",
       {Stream{text_frame(big), 100}, Own{{a}, ALL, WireLane::AtOnce::later}, StreamEnds{},
        Own{{a}, 3, WireLane::AtOnce::partly}, Rest{}},
       {text_frame(big), text_frame(a)},
       a.size()},
      {"nothing of ours begins before a rest is written",
       {Own{{a}, 4, WireLane::AtOnce::partly}, Own{{"next"}, ALL, WireLane::AtOnce::later}, Rest{},
        Own{{"next"}, ALL, WireLane::AtOnce::written}},
       {text_frame(a), text_frame("next")},
       a.size() + 4},
      {"a rest with nothing held releases nothing",
       {Own{{a}, 1, WireLane::AtOnce::partly}, Rest{}, Stream{pong("p")}, StreamEnds{}},
       {text_frame(a), pong("p")},
       a.size()},
      {"a rest that fails is not counted, and lets the held write go (to fail too)",
       {Own{{a}, 5, WireLane::AtOnce::partly}, Stream{pong("p")}, Rest{false}, StreamEnds{}},
       {text_frame(a).substr(0, 5)},
       0},
      {"a dropped socket lets the held write go, to fail at once",
       {Own{{a}, 5, WireLane::AtOnce::partly}, Stream{pong("p")}, Drop{}, StreamEnds{}},
       {text_frame(a).substr(0, 5)},
       0},
      {"a Pong the stream writes while a large message of ours is under way waits for its end",
       {Large{a, 7}, Stream{pong("p")}, Own{{"x"}, ALL, WireLane::AtOnce::later}, LargeEnds{}, StreamEnds{},
        Own{{"x"}, ALL, WireLane::AtOnce::written}},
       {large_frames(a), pong("p"), text_frame("x")},
       a.size() + 1},
      {"a large message of ours waits for a Pong under way, and for a rest of ours",
       {Stream{pong("p"), 2}, Large{a, ALL, WireLane::Begin::later}, StreamEnds{}, Own{{"y"}, 1, WireLane::AtOnce::partly},
        Large{a, ALL, WireLane::Begin::later}, Rest{}, Large{a, 0}, LargeEnds{}},
       {pong("p"), text_frame("y"), large_frames(a)},
       1 + a.size()},
      {"a Pong the stream writes while a pulled message of ours is under way waits for its end",
       {Large{a, 7, WireLane::Begin::now, true}, Stream{pong("p")}, Own{{"x"}, ALL, WireLane::AtOnce::later},
        LargeEnds{}, StreamEnds{}, Own{{"x"}, ALL, WireLane::AtOnce::written}},
       {large_frames(a), pong("p"), text_frame("x")},
       a.size() + 1},
      {"a pulled message waits for a Pong under way, and for a rest of ours",
       {Stream{pong("p"), 2}, Large{a, ALL, WireLane::Begin::later, true}, StreamEnds{},
        Own{{"y"}, 1, WireLane::AtOnce::partly}, Large{a, ALL, WireLane::Begin::later, true}, Rest{},
        Large{a, 0, WireLane::Begin::now, true}, LargeEnds{}},
       {pong("p"), text_frame("y"), large_frames(a)},
       1 + a.size()},
      {"a large message that fails is not counted, and lets the held write go (to fail too)",
       {Large{a, 9}, Stream{pong("p")}, LargeEnds{false}, StreamEnds{}},
       {large_frames(a).substr(0, 9)},
       0},
      {"once the stream read or sent a Close, its own write answers",
       {Own{{a}, ALL, WireLane::AtOnce::later, false}},
       {},
       0},
      {"a stream given up by a cut-off read is written at once until its bare Close",
       {Abandon{}, Own{{a}, ALL, WireLane::AtOnce::written, false}},
       {text_frame(a)},
       a.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Player player;
    for (std::size_t i = 0; i < c.events.size(); ++i) player.play(c.events[i], i);
    std::string expected;
    for (const std::string& frame : c.wire) expected += frame;
    EXPECT_EQ(player.wire, expected);
    EXPECT_EQ(player.lane.written(), c.written);
    EXPECT_FALSE(player.lane.stream_writing());
    EXPECT_FALSE(player.lane.holding());
  }
}

// After a cut-off read the replies still go out on the bare socket, and
// nothing once its bare Close is written.
TEST(WireLane, AGivenUpStreamRoutesToTheBareSocketUntilItsClose) {
  WireLane lane;
  EXPECT_EQ(lane.route(), WireLane::Route::stream);
  lane.read_abandoned();
  EXPECT_EQ(lane.route(), WireLane::Route::bare);
  EXPECT_TRUE(lane.begin_bare_close());
  EXPECT_FALSE(lane.begin_bare_close());
  EXPECT_EQ(lane.route(), WireLane::Route::failed);
  EXPECT_EQ(lane.begin_own(false), WireLane::Begin::failed);
}

// The frames written here are the WebSocket's server frames: the three
// length forms at their edges, and a Close.
TEST(WireLane, FramesAreServerFrames) {
  const struct {
    std::size_t size;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    const std::string payload(c.size, 'p');
    EXPECT_EQ(text_frame(payload), c.header + payload) << c.size;
  }
  std::string binary;
  put_frame(binary, false, "b");
  EXPECT_EQ(binary, "\x82\x01" "b");
  EXPECT_EQ(close_frame(1008, "stalled"), std::string("\x88\x09\x03\xf0", 4) + "stalled");
}

// A large message's frames: the first Text or Binary, continuations after,
// FIN on the last only, each carrying at most a piece; they add up to the
// message.
TEST(WireLane, ALargeMessageIsFramedInPieces) {
  const struct {
    std::size_t size;
    std::vector<std::string> headers;
  } cases[] = {
      {0, {std::string("\x81\x00", 2)}},
      {3, {"\x81\x03"}},
      {4, {"\x81\x04"}},
      {5, {std::string("\x01\x04"), "\x80\x01"}},
      {12, {std::string("\x01\x04"), std::string("\x00\x04", 2), "\x80\x04"}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> ends;
    const std::string headers = piece_headers(true, c.size, PIECE, ends);
    std::vector<std::string> got;
    std::size_t start = 0;
    for (const std::size_t end : ends) {
      got.push_back(headers.substr(start, end - start));
      start = end;
    }
    EXPECT_EQ(got, c.headers) << c.size;
  }
  std::vector<std::size_t> ends;
  EXPECT_EQ(piece_headers(false, 131072 + 1000, 131072, ends),
            std::string("\x02\x7f\0\0\0\0\0\x02\0\0\x80\x7e\x03\xe8", 14));
}

// A pulled message's frames are those of the same message held whole,
// whatever its size beside the piece (none, one short frame, whole pieces,
// a short last one); a payload that has less than it promised ends the
// frames with a failure, after the frames it could fill.
TEST(WireLane, APulledMessageIsFramedAsTheSameMessageHeldWhole) {
  for (const std::size_t size : {0, 1, 3, 4, 5, 8, 13}) {
    std::string message;
    for (std::size_t i = 0; i < size; ++i) message.push_back(static_cast<char>('a' + i));
    EXPECT_EQ(pulled_frames(message), large_frames(message)) << size;
  }
  std::vector<std::size_t> ends;
  for (const std::size_t size : {0, 125, 126, 65535, 65536, 131072, 131072 * 3 + 1})
    EXPECT_EQ(framed_size(size, 131072), piece_headers(true, size, 131072, ends).size() + size) << size;

  PulledFrames short_payload(std::make_shared<HeldPayload>("abcdef", 10), true, PIECE);
  std::string frame, got;
  while (short_payload.next(frame)) got += frame;
  EXPECT_TRUE(short_payload.failed());
  EXPECT_EQ(got, large_frames("abcdefgh").substr(0, 6));  // the first frame only
  EXPECT_EQ(short_payload.framed(), 4u);
  EXPECT_FALSE(short_payload.next(frame));
}

// What the writer sends next, from what is queued: a table of queues and
// the steps taken, each as the act and the sizes of its messages.
TEST(WriterMachine, BatchesSmallMessagesInOrderAndSendsTheRestAlone) {
  constexpr std::size_t S = SMALL_MESSAGE_BYTES;
  constexpr std::size_t LARGE = 256 * 1024;
  struct Item {
    OutMessage::Kind kind;
    std::size_t size;
    bool pulled = false;
  };
  const auto t = [](std::size_t n) { return Item{OutMessage::Kind::text, n}; };
  const auto p = [](std::size_t n) { return Item{OutMessage::Kind::text, n, true}; };
  const auto b = [](std::size_t n) { return Item{OutMessage::Kind::binary, n}; };
  const Item close{OutMessage::Kind::close, 4};
  const struct Case {
    const char* what;
    std::vector<Item> queue;
    bool stalled;
    std::vector<std::string> steps;
  } cases[] = {
      {"one small message", {t(10)}, false, {"small 10"}},
      {"small messages queued together, Text and Binary and empty", {t(10), b(20), t(0), t(5)}, false, {"small 10,20,0,5"}},
      {"a batch holds at most the batch's bytes; the one that would overfill it begins the next",
       {t(S / 2), t(S / 2), t(1), t(2)}, false, {"small 8192,8192", "small 1,2"}},
      {"a message of the small size is sent alone when it cannot join", {t(1), t(S), t(S)}, false,
       {"small 1", "small 16384", "small 16384"}},
      {"a message over the small size ends a batch and goes alone", {t(3), t(S + 1), t(4)}, false,
       {"small 3", "one 16385", "small 4"}},
      {"the first message over the large size raises the send buffer, once",
       {t(LARGE + 1), t(5), t(LARGE + 1)}, false, {"one 262145 raise", "small 5", "one 262145"}},
      {"a Close ends a batch, goes alone and ends the writer", {t(1), t(2), close, t(3)}, false,
       {"small 1,2", "one 4 end"}},
      {"a stalled client gets its Close, whatever is queued", {t(1), t(2)}, true, {"close_stalled"}},
      {"a pulled message goes alone whatever its size, and ends a batch", {t(1), p(5), t(2), p(0)}, false,
       {"small 1", "one 5", "small 2", "one 0"}},
      {"a pulled message over the large size raises the send buffer by the size it promised",
       {p(LARGE + 1), t(3)}, false, {"one 262145 raise", "small 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<OutMessage> queue;
    for (const Item& item : c.queue) {
      queue.push_back(item.pulled ? OutMessage::pulled_text(std::make_shared<HeldPayload>(std::string(item.size, 'm')))
                                  : OutMessage{item.kind, std::string(item.size, 'm'), 1000});
    }
    auto more = [&]() -> std::optional<OutMessage> {
      if (queue.empty()) return std::nullopt;
      OutMessage next = std::move(queue.front());
      queue.pop_front();
      return next;
    };
    WriterMachine machine(LARGE);
    std::vector<std::string> steps;
    for (;;) {
      std::optional<OutMessage> first = machine.take_held();
      if (!first) first = more();
      if (!first) break;
      const WriterMachine::Step step = machine.next(std::move(*first), c.stalled, more);
      if (step.act == WriterMachine::Act::close_stalled) {
        steps.push_back("close_stalled");
        break;
      }
      std::string s = step.act == WriterMachine::Act::write_small ? "small " : "one ";
      for (const OutMessage& m : machine.batch()) s += std::to_string(m.payload_size()) + ",";
      s.pop_back();
      if (step.raise_send_buffer) s += " raise";
      if (machine.ends_after()) s += " end";
      steps.push_back(s);
      if (machine.ends_after()) break;
    }
    EXPECT_EQ(steps, c.steps);
  }
}

}  // namespace
}  // namespace qm::ipc
