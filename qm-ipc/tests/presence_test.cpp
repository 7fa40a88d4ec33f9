// The agent's presence: the user object built from the presence argument,
// the clock rule and the awareness messages, and the op "present" on a
// detached surface (its checks, carets as relative positions, leave).
#include <gtest/gtest.h>

#include <functional>
#include <thread>


#include "qm/ipc/ops/handles.hpp"
#include "qm/ipc/ops/participant.hpp"
#include "qm/ipc/ops/presence.hpp"
#include "qm/runtime/testing/until.hpp"
#include "qm/surfaces/views.hpp"
#include "surface_ops_support.hpp"

namespace qm::ipc {
namespace {

using testing::parse;
using testing::SurfaceOps;

// The results are compared as JSON text, so the keys stand in sorted order. A missing or non-text
// color, kind or name gives its default, while an empty color counts as given. `colorLight` is the
// color with "33" appended, so "" gives "33" and "#123456" gives "#12345633". A non-text userId
// and the unknown key "extra" are left out, and a presence that is no object gives the defaults
// alone.
TEST(PresenceUser, BuiltFromTheArgumentWithDefaults) {
  struct Case {
    const char* presence;
    const char* user;
  } cases[] = {
      {R"({"name":"scribe"})", R"({"color":"#8b5cf6","colorLight":"#8b5cf633","kind":"agent","name":"scribe"})"},
      {R"({"name":"n","color":"","kind":"bot","userId":"@a:x"})",
       R"({"color":"","colorLight":"33","kind":"bot","name":"n","userId":"@a:x"})"},
      {R"({"name":7,"color":null,"kind":true,"userId":5,"extra":1})",
       R"({"color":"#8b5cf6","colorLight":"#8b5cf633","kind":"agent","name":"agent"})"},
      {R"("scribe")", R"({"color":"#8b5cf6","colorLight":"#8b5cf633","kind":"agent","name":"agent"})"},
      {R"({"color":"#123456"})", R"({"color":"#123456","colorLight":"#12345633","kind":"agent","name":"agent"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(agent_user_object(parse(c.presence))), c.user) << c.presence;
  }
}

// The heartbeat's schedule stepped by hand: no task, no clock.
TEST(HeartbeatSchedule, BeatsOnePeriodApartFromTheStartUntilGone) {
  using namespace std::chrono_literals;
  using Verdict = HeartbeatSchedule::Verdict;
  struct Step {
    int at_s;
    bool gone;
    Verdict verdict;
    int next_s;  // when the next beat is due after the step
  };
  // The steps share one schedule, so their order matters. The next beat is counted from the time
  // the last one was due, not from the time of the look: the look at 31 s serves the beat due at
  // 30 and sets 45, not 46. At 76 s the beats due at 45, 60 and 75 are served one per step, and
  // the fourth look waits for 90. At 90 s a beat is due, but being gone comes first and the due
  // time stays.
  const Step steps[] = {
      {14, false, Verdict::wait, 15},  // the first beat comes one period in
      {15, false, Verdict::beat, 30},
      {31, false, Verdict::beat, 45},
      // A task that was busy for two periods gets the missed beats back to back.
      {76, false, Verdict::beat, 60},
      {76, false, Verdict::beat, 75},
      {76, false, Verdict::beat, 90},
      {76, false, Verdict::wait, 90},
      // Gone: no beat, whenever it is due.
      {90, true, Verdict::stop, 90},
  };
  const runtime::TimePoint t0{};
  HeartbeatSchedule beats(15s, t0);
  EXPECT_EQ(beats.next(), t0 + 15s);
  for (const Step& s : steps) {
    EXPECT_EQ(beats.step(t0 + std::chrono::seconds(s.at_s), s.gone), s.verdict) << "at " << s.at_s;
    EXPECT_EQ(beats.next(), t0 + std::chrono::seconds(s.next_s)) << "at " << s.at_s;
  }
}

TEST(PresenceClock, EveryChangeAndHeartbeatMovesTheClockByOne) {
  // A fresh state already has clock 1, and encoding it with `presence_message` leaves the clock
  // alone; only the changes below move it.
  PresenceContent content = agent_presence_state(7, parse(R"({"name":"scribe"})"));
  const std::string user = R"({"color":"#8b5cf6","colorLight":"#8b5cf633","kind":"agent","name":"scribe"})";
  const std::string first = R"({"user":)" + user + "}";
  // The exact bytes: type 1, the update's length, one entry of client 7,
  // clock 1 and the state text.
  protocol::Bytes expected{1, static_cast<std::uint8_t>(4 + first.size()), 1, 7, 1,
                           static_cast<std::uint8_t>(first.size())};
  // The 4 in the length byte stands for the four one-byte fields before the text: entry count,
  // client, clock and text length. The state text is 84 bytes long, which makes the update 88. A
  // single byte per number holds only while the values stay below 128, so a much longer name here
  // would need a real variable-length encoding.
  expected.insert(expected.end(), first.begin(), first.end());
  EXPECT_EQ(presence_message(content), expected);

  // A position with no item names only the shared text, here "markdown". The same value is
  // expected as both anchor and head, which makes a caret and not a selection.
  const json::Value caret = parse(R"({"assoc":0,"item":null,"tname":"markdown","type":null})");
  // The steps run in order on one content, so each expected state builds on the step before. A
  // null `state` means that the text must be the same as after the previous step, while the clock
  // still moves.
  struct Step {
    const char* what;
    std::function<protocol::Bytes(PresenceContent&)> change;
    const char* state;
  } steps[] = {
      {"new colour", [](PresenceContent& c) { return set_presence_user(c, parse(R"({"name":"s","color":"#000"})")); },
       R"({"user":{"color":"#000","colorLight":"#00033","kind":"agent","name":"s"}})"},
      {"caret", [&](PresenceContent& c) { return set_presence_caret(c, caret); },
       R"({"cursor":{"anchor":{"assoc":0,"item":null,"tname":"markdown","type":null},)"
       R"("head":{"assoc":0,"item":null,"tname":"markdown","type":null}},)"
       R"("user":{"color":"#000","colorLight":"#00033","kind":"agent","name":"s"}})"},
      {"heartbeat", [](PresenceContent& c) { return presence_heartbeat(c); }, nullptr},
      {"cursor cleared", [](PresenceContent& c) { return clear_presence_cursor(c); },
       R"({"user":{"color":"#000","colorLight":"#00033","kind":"agent","name":"s"}})"},
      {"clearing again still counts", [](PresenceContent& c) { return clear_presence_cursor(c); }, nullptr},
  };
  // Clock 1 belongs to the first message above, so the five steps must end at clock 6. Clearing a
  // cursor that is already gone takes a clock value like the others.
  std::uint64_t clock = 1;
  std::string state = first;
  for (auto& step : steps) {
    const protocol::Bytes message = step.change(content);
    ++clock;
    if (step.state) state = step.state;
    EXPECT_EQ(content.clock, clock) << step.what;
    EXPECT_EQ(content.client, 7u) << step.what;
    EXPECT_EQ(json::write(content.state), state) << step.what;
    // The returned message must carry the new clock and the new state together, so it is compared
    // with one encoded separately from the expected values.
    EXPECT_EQ(message, protocol::encode_awareness_message(7, clock, parse(state))) << step.what;
  }
}

// Each text of the user object has a length limit in characters; values
// that are not strings are not texts (they give the defaults).
TEST(PresenceUser, TextsAreLimited) {
  // `times` counts repetitions of the piece, not bytes, so a two-byte character repeated 128 times
  // is still 128 characters.
  auto text = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return json::Value(out);
  };
  // For each limited key, one value sits exactly at the limit and one a single character above it.
  // The "extra" row shows that a key outside the limits is not measured.
  const struct Case {
    const char* key;
    json::Value value;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"name", text("n", 128), nullptr},
      {"name", text("\xC3\xA9", 128), nullptr},  // 256 bytes, 128 characters
      {"name", text("n", 129), "`presence.name` holds at most 128 characters"},
      {"name", text("n", 6000000), "`presence.name` holds at most 128 characters"},
      {"color", text("c", 64), nullptr},
      {"color", text("c", 65), "`presence.color` holds at most 64 characters"},
      {"kind", text("k", 64), nullptr},
      {"kind", text("k", 65), "`presence.kind` holds at most 64 characters"},
      {"userId", text("u", 256), nullptr},
      {"userId", text("u", 257), "`presence.userId` holds at most 256 characters"},
      {"extra", text("x", 1000), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Each case starts again from a valid presence and sets one key, so a refusal can come only
    // from that key.
    json::Value presence = parse(R"({"name":"scribe"})");
    presence.set(c.key, c.value);
    auto refused = presence_refusal(presence);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refused) << refused->message;
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->code, protocol::ErrorCode::invalid_op);
      EXPECT_EQ(refused->message, c.refusal);
    }
  }
}

// Each id must stay below 2^31. Passing the final check takes a draw that reaches bit 20 or
// higher, which 64 random draws of 31 bits miss with negligible probability.
TEST(PresenceClientId, ThirtyOneRandomBits) {
  std::uint64_t seen_or = 0;
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t id = new_presence_client_id();
    EXPECT_LT(id, 1ULL << 31);
    seen_or |= id;
  }
  EXPECT_GT(seen_or, 1ULL << 20);  // not stuck at zero
}

// Calls the op directly on the fixture's connection, with no socket or dispatcher in between.
// Requests within one test share that connection, so handles and a published presence carry over
// from call to call.
class PresentOp : public SurfaceOps {
 protected:
  protocol::Result<json::Value> present(std::string_view args) { return run_present(*connection, parse(args)); }
  // Answers a fixed text on success, because a result that holds a value has no error to read.
  static std::string message_of(const protocol::Result<json::Value>& r) {
    return r ? std::string("(success)") : r.error().message;
  }
};

// The rows depend on their order. The caret in the third row is refused because no presence exists
// yet; after "scribe" is published, the later carets pass that check and fail on their own range
// or form. Moving the publishing row would change the messages expected around it.
TEST_F(PresentOp, ChecksInOrderWithTheirMessages) {
  auto surface = open("h1", "markdown");
  {
    // The inner scope ends the transaction first and then the write access, before the ops below
    // look at the document. The text tells characters from UTF-16 units: it has 3 characters but 4
    // units, so index 4 is refused with "(3)" in the message.
    auto w = surface->write_doc();
    auto txn = w.doc().write_txn();
    w.doc().get_text("markdown")->insert(txn, 0, "a\xF0\x9F\x98\x80z");  // three characters, four units
  }
  open("k1", "kanban");
  // Subscribed before the first request, so that the count after the loop covers the whole
  // sequence.
  auto sub = surface->subscribe();
  // `code` is compared only for refusals; the success rows leave it as `{}`.
  struct Case {
    const char* args;
    protocol::ErrorCode code;
    const char* message;  // nullptr: success
  } cases[] = {
      {R"({})", protocol::ErrorCode::invalid_op, "`handle` is required"},
      {R"({"handle":"h9","presence":{"name":"x"}})", protocol::ErrorCode::not_found, "no handle h9 on this connection"},
      {R"({"handle":"h1","cursor":{"index":0}})", protocol::ErrorCode::invalid_op, "publish presence before a caret"},
      {R"({"handle":"h1","presence":{}})", protocol::ErrorCode::invalid_op, "`presence.name` is required"},
      {R"({"handle":"h1","presence":"scribe"})", protocol::ErrorCode::invalid_op, "`presence.name` is required"},
      {R"({"handle":"h1","presence":null})", {}, nullptr},
      {R"({"handle":"h1","leave":true})", {}, nullptr},
      {R"({"handle":"h1","presence":{"name":"scribe"}})", {}, nullptr},
      {R"({"handle":"h1","cursor":{"index":4}})", protocol::ErrorCode::invalid_op, "cursor 4 is outside the text (3)"},
      {R"({"handle":"h1","cursor":{"index":-1}})", protocol::ErrorCode::invalid_op, "`cursor` is {index} or null"},
      {R"({"handle":"h1","cursor":{"index":1.0}})", protocol::ErrorCode::invalid_op, "`cursor` is {index} or null"},
      {R"({"handle":"h1","cursor":5})", protocol::ErrorCode::invalid_op, "`cursor` is {index} or null"},
      {R"({"handle":"h1","stage":{"topic":"x"}})", protocol::ErrorCode::invalid_op,
       "the stage belongs to the HTML page, not the 'markdown' document"},
      {R"({"handle":"h1","stage":"not an object","leave":false})", {}, nullptr},
      {R"({"handle":"k1","stage":{"topic":"x"}})", protocol::ErrorCode::invalid_op, "the kanban surface has no stage"},
  };
  // A success must answer exactly `{"ok":true}`. That includes the row whose stage is a plain
  // string and whose leave is false: neither counts as a request, so no stage appears in the
  // answer.
  for (const auto& c : cases) {
    auto r = present(c.args);
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << c.args << ": " << message_of(r);
      EXPECT_EQ(json::write(*r), R"({"ok":true})") << c.args;
    } else {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error().code, c.code) << c.args;
      EXPECT_EQ(r.error().message, c.message) << c.args;
      EXPECT_FALSE(r.error().retryable) << c.args;
    }
  }
  // Only the one presence that was published went out (clock 1); null,
  // the leave without a presence and the failures sent nothing.
  auto seen = drain(sub);
  ASSERT_EQ(seen.awareness.size(), 1u);
  EXPECT_EQ(seen.awareness[0].clock, 1u);
}

// A presence over a limit is refused and nothing is published or changed.
TEST_F(PresentOp, APresenceOverItsLimitsIsNotPublished) {
  auto surface = open("h1", "markdown");
  auto sub = surface->subscribe();
  // With 129 characters the name is one over its limit. This first refusal happens while nothing
  // is published; the second one below meets a presence that already exists.
  const std::string long_name = R"({"handle":"h1","presence":{"name":")" + std::string(129, 'n') + R"("}})";
  auto r = present(long_name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "`presence.name` holds at most 128 characters");
  EXPECT_TRUE(drain(sub).awareness.empty());
  ASSERT_TRUE(present(R"({"handle":"h1","presence":{"name":"scribe"}})"));
  r = present(R"({"handle":"h1","presence":{"name":"scribe","color":")" + std::string(65, 'c') + R"("}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "`presence.color` holds at most 64 characters");
  auto seen = drain(sub);
  // The earlier drain emptied the subscription, so the one message here is the accepted "scribe"
  // with the default color. The refused color change added no second message.
  ASSERT_EQ(seen.awareness.size(), 1u);
  EXPECT_EQ(seen.awareness[0].state.find("#8b5cf6") != std::string::npos, true);
}

// The index given to the op counts characters, while the item clocks count UTF-16 units. U+1F600
// takes clocks 0 and 1, so index 1 lands on "x" at clock 2 and index 2 on "y" at clock 3. Index 3
// is the end of the text, where no item follows and the position names only the text.
TEST_F(PresentOp, CaretsAreRelativePositionsInUtf16Units) {
  auto surface = open("h1", "html-ab12cd34");
  {
    auto w = surface->write_doc();
    auto txn = w.doc().write_txn();
    w.doc().get_text("html")->insert(txn, 0, "\xF0\x9F\x98\x80xy");  // U+1F600 at units 0-1, x at 2
  }
  auto sub = surface->subscribe();
  ASSERT_TRUE(present(R"({"handle":"h1","presence":{"name":"scribe"}})"));
  struct Case {
    int index;
    const char* position;
  } cases[] = {
      {0, R"({"assoc":0,"item":{"client":1,"clock":0},"tname":"html","type":null})"},
      {1, R"({"assoc":0,"item":{"client":1,"clock":2},"tname":"html","type":null})"},
      {2, R"({"assoc":0,"item":{"client":1,"clock":3},"tname":"html","type":null})"},
      {3, R"({"assoc":0,"item":null,"tname":"html","type":null})"},
  };
  // Clock 1 went to the presence itself, so the four carets must carry clocks 2 to 5. The first
  // drain still holds that presence message as well, which is why the loop looks at the last
  // entry.
  std::uint64_t clock = 1;
  for (const auto& c : cases) {
    ASSERT_TRUE(present(R"({"handle":"h1","cursor":{"index":)" + std::to_string(c.index) + "}}")) << c.index;
    auto seen = drain(sub);
    ASSERT_FALSE(seen.awareness.empty());
    const auto& last = seen.awareness.back();
    EXPECT_EQ(last.clock, ++clock) << c.index;
    const json::Value state = parse(last.state);
    EXPECT_EQ(json::write(*state.find("cursor")->find("anchor")), c.position) << c.index;
    EXPECT_EQ(*state.find("cursor")->find("head"), *state.find("cursor")->find("anchor"));
  }
  // A null cursor removes the key from the state instead of storing null in it, and takes the next
  // clock, 6.
  ASSERT_TRUE(present(R"({"handle":"h1","cursor":null})"));
  auto seen = drain(sub);
  ASSERT_EQ(seen.awareness.size(), 1u);
  EXPECT_EQ(seen.awareness[0].clock, clock + 1);
  EXPECT_EQ(parse(seen.awareness[0].state).find("cursor"), nullptr);
}

// Four requests give three messages: the presence at clock 1, the new color at 2 and the offline
// "null" state at 3. The second leave finds no presence and still succeeds, but sends nothing. The
// presence published afterwards starts again at clock 1 instead of going on at 4.
TEST_F(PresentOp, LeaveSendsOneOfflineMessageAndAPresenceAfterItIsNew) {
  auto surface = open("h1", "markdown");
  auto sub = surface->subscribe();
  ASSERT_TRUE(present(R"({"handle":"h1","presence":{"name":"scribe"}})"));
  ASSERT_TRUE(present(R"({"handle":"h1","presence":{"name":"scribe","color":"#fff"}})"));
  ASSERT_TRUE(present(R"({"handle":"h1","leave":true})"));
  ASSERT_TRUE(present(R"({"handle":"h1","leave":true})"));
  auto seen = drain(sub);
  ASSERT_EQ(seen.awareness.size(), 3u);
  const std::uint64_t client = seen.awareness[0].client;
  EXPECT_EQ(seen.awareness[1].client, client);  // a change keeps the client id
  EXPECT_EQ(seen.awareness[1].clock, 2u);
  EXPECT_EQ(seen.awareness[2].client, client);
  EXPECT_EQ(seen.awareness[2].clock, 3u);
  EXPECT_EQ(seen.awareness[2].state, "null");

  ASSERT_TRUE(present(R"({"handle":"h1","presence":{"name":"again"}})"));
  seen = drain(sub);
  ASSERT_EQ(seen.awareness.size(), 1u);
  EXPECT_EQ(seen.awareness[0].clock, 1u);
}

TEST_F(PresentOp, TheHeartbeatRepeatsThePresenceWithTheNextClockUntilLeave) {
  using namespace std::chrono_literals;
  // The surface is created directly, not through a handle, because the participant is spawned by
  // hand with a 5 ms period to make beats arrive quickly.
  auto surface = session::WarmSession::create_detached("!room:example.org", "markdown");
  auto sub = surface->subscribe();
  Presence presence =
      spawn_presence_participant(rt.executor(), surface, parse(R"({"name":"scribe"})"), std::chrono::milliseconds(5));
  std::vector<testing::SeenPresence> seen;
  // A drain takes away what it returns, so the messages are gathered over several tries. The last
  // try may bring more than one, so `seen` can hold more than four.
  ASSERT_TRUE(runtime::testing::wait_until([&] {
    for (auto& p : drain(sub).awareness) seen.push_back(p);
    return seen.size() >= 4;
  }));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].clock, i + 1);
    EXPECT_EQ(seen[i].client, seen[0].client);
    EXPECT_EQ(seen[i].state, seen[0].state);
  }
  // Once the heartbeat has ended, everything it sent is there to see.
  const runtime::TaskHandle heartbeat = presence.heartbeat.handle();
  // The task handle is taken before leaving, so that the end of the heartbeat can still be awaited
  // afterwards. Draining before the join could miss a message.
  leave_presence(presence, *surface);
  rt.block_on(heartbeat.join());
  auto after = drain(sub).awareness;
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().state, "null");  // nothing follows the offline message
  // Beats may slip in between the last look and the leave, so their number is not fixed, but the
  // clocks must have no gap. If `seen` ended at 4 and one late beat took 5, the offline message
  // has clock 6, which is 4 plus the two messages received.
  EXPECT_EQ(after.back().clock, seen.back().clock + after.size());
}

// The value with every number written as a double's shortest text: a
// timestamp the daemon holds as an integer travels as a float (as every
// integer past 31 bits does) and reads back as 1700000000000.0 elsewhere.
json::Value numbers_as_doubles(const json::Value& v) {
  if (v.is_number()) return json::Value(*v.as_double());
  // Works on a copy, so the argument stays as it was. The recursion goes through object members
  // only; numbers inside an array keep their form.
  json::Value out = v;
  if (json::Object* object = out.as_object())
    for (auto& [key, member] : *object) member = numbers_as_doubles(member);
  return out;
}

// What a replica of the surface sees of the stage, from the updates the
// surface fanned out.
std::string replica_stage(ycrdt::Doc& replica, const testing::Received& seen) {
  // The replica keeps what earlier calls applied, so each call needs only the updates drained
  // since then. With nothing received it just reads the stage again.
  for (const auto& update : seen.updates) EXPECT_TRUE(replica.apply_update(update));
  return json::write(
      numbers_as_doubles(surfaces::read_view(replica, "html", std::nullopt, "stage", parse("{}")).value()));
}

// Puts the stage of an answer into the same number form as `replica_stage`, so that the two texts
// can be compared directly. The result must have a `stage` member.
std::string stage_of(const json::Value& result) { return json::write(numbers_as_doubles(*result.find("stage"))); }

TEST_F(PresentOp, StageChangesAreSharedLikeEdits) {
  auto surface = open("h1", "html");
  surface->mark_connected(false);
  auto sub = surface->subscribe();
  auto changes = surface->subscribe_changes();
  // Starts empty and is fed only by the fanned-out updates, so a matching stage shows that those
  // updates carry the whole change.
  ycrdt::Doc replica;

  auto r = present(R"({"handle":"h1","stage":{"spot":"  key  words ","topic":"goals","speaking":true}})");
  ASSERT_TRUE(r) << message_of(r);
  const json::Value* stage = r->find("stage");
  ASSERT_NE(stage, nullptr);
  EXPECT_EQ(*r->find("ok"), json::Value(true));
  // White space is trimmed at the ends and runs inside are reduced to one space: "  key  words "
  // becomes "key words".
  EXPECT_EQ(*stage->find("spot")->find("text"), json::Value("key words"));
  EXPECT_EQ(replica_stage(replica, drain(sub)), stage_of(*r));
  EXPECT_EQ(surface->queued_writes(), 1u);

  // Clearing the spotlight and the topic must reach the replica too.
  r = present(R"({"handle":"h1","stage":{"spot":null,"topic":null}})");
  ASSERT_TRUE(r) << message_of(r);
  auto seen = drain(sub);
  // Both clearings travel in a single update. A cleared topic reads back as the empty text, and
  // `speaking`, which the command did not name, keeps its value.
  ASSERT_EQ(seen.updates.size(), 1u);
  EXPECT_EQ(replica_stage(replica, seen), stage_of(*r));
  EXPECT_EQ(*r->find("stage")->find("topic"), json::Value(""));
  EXPECT_EQ(*r->find("stage")->find("speaking"), json::Value(true));

  // An empty command and a refused one send nothing, and answer as they should.
  r = present(R"({"handle":"h1","stage":{}})");
  ASSERT_TRUE(r);
  // The answer to an empty command still carries the current stage, which must equal what the
  // replica already has.
  EXPECT_EQ(stage_of(*r), replica_stage(replica, {}));
  // The spot alone would be acceptable, but slide number 0 is not, and the command is refused as a
  // whole: no update goes out and the queue stays at the two earlier writes.
  r = present(R"({"handle":"h1","stage":{"spot":"x","nav":{"cmd":"goto","n":0}}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "goto needs a slide number 1\u2013999, not 0");
  EXPECT_TRUE(drain(sub).updates.empty());
  EXPECT_EQ(surface->queued_writes(), 2u);
  std::size_t local = 0;
  // Reads until no item is left and counts only changes of local origin, one for each of the two
  // commands that changed the stage.
  for (auto got = changes.try_recv(); got.item; got = changes.try_recv()) {
    local += (*got.item == session::ChangeOrigin::local);
  }
  EXPECT_EQ(local, 2u);
}

TEST_F(PresentOp, StageAndLeaveInOneRequestDoBoth) {
  auto surface = open("h1", "board");
  auto sub = surface->subscribe();
  // Without a published presence the leave below would send nothing, and the second awareness
  // message would be absent.
  ASSERT_TRUE(present(R"({"handle":"h1","presence":{"name":"scribe"}})"));
  auto r = present(R"({"handle":"h1","stage":{"nav":{"cmd":"goto","n":3}},"leave":true})");
  ASSERT_TRUE(r) << message_of(r);
  // Leaving does not replace the answer: it still holds the stage with slide 3. The subscription
  // then shows one document update for the stage and two awareness messages, the presence and its
  // withdrawal.
  EXPECT_EQ(*r->find("stage")->find("nav")->find("n"), json::Value(3));
  auto seen = drain(sub);
  EXPECT_EQ(seen.updates.size(), 1u);
  ASSERT_EQ(seen.awareness.size(), 2u);
  EXPECT_EQ(seen.awareness[1].state, "null");
}

// The surface is opened with a queue limit of 1, so the first stage change made while disconnected
// fills the queue and the second is refused with a retry hint of 1000 ms.
TEST_F(PresentOp, StageUnderBackpressureIsRefusedBeforeAnything) {
  auto surface = open("h1", "html", 1);
  surface->mark_disconnected();
  ASSERT_TRUE(present(R"({"handle":"h1","stage":{"speaking":true}})"));
  // Subscribed only after the accepted change, so an update in this drain could come only from the
  // refused one.
  auto sub = surface->subscribe();
  auto r = present(R"({"handle":"h1","stage":{"speaking":false}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, protocol::ErrorCode::backpressure);
  EXPECT_EQ(r.error().message, "the upstream is down and 1 writes are queued");
  EXPECT_EQ(r.error().retry_after_ms, 1000u);
  EXPECT_TRUE(drain(sub).updates.empty());
  // The stage must still say `speaking` is true: the refusal came before the document was touched,
  // not after a change that merely went unsent.
  auto doc = surface->read_doc();
  EXPECT_EQ(json::write(surfaces::read_view(doc.doc(), "html", std::nullopt, "stage", parse("{}")).value()),
            R"({"speaking":true})");
}

// No leave is requested here. Closing the handle must itself send the offline state with the next
// clock, 2, and must also give up the hold on the surface, leaving it with no holders.
TEST_F(PresentOp, ClosingAHandleWithdrawsItsPresence) {
  auto surface = open("h1", "markdown");
  auto sub = surface->subscribe();
  ASSERT_TRUE(present(R"({"handle":"h1","presence":{"name":"scribe"}})"));
  ASSERT_TRUE(op_close(*connection, parse(R"({"handle":"h1"})")));
  auto seen = drain(sub);
  ASSERT_EQ(seen.awareness.size(), 2u);
  EXPECT_EQ(seen.awareness[1].state, "null");
  EXPECT_EQ(seen.awareness[1].clock, 2u);
  EXPECT_EQ(surface->holders(), 0u);
}

}  // namespace
}  // namespace qm::ipc
