// Stage commands: the checks with their exact messages (nothing written on a
// refusal), what each member writes, and the sequence numbers of "spot" and
// "nav".
#include "qm/surfaces/stage.hpp"
#include "qm/surfaces/values.hpp"
#include "surface_fixture.hpp"

namespace qm::surfaces {
namespace {

using test::J;
using test::W;

// Passed in as the clock, so every "seq" and "ts" a test expects is known beforehand.
constexpr std::uint64_t NOW = 1700000000000;

// The answer and the commit are kept side by side because a refusal alone does not prove that the
// document was left untouched.
struct StageRun {
  protocol::Result<json::Value> result;
  ycrdt::TxnResult committed;
};

// The transaction is committed even when the command was refused. Anything written before the
// refusal would then show up as a change, which is what the refusal tests look for.
StageRun stage(test::Surface& surface, std::string_view command, std::uint64_t now = NOW) {
  auto txn = surface.doc.write_txn();
  auto result = write_stage_commands(txn, surface.kind, J(command), now);
  return StageRun{std::move(result), txn.commit()};
}

// Checks run in a fixed order that the messages reveal: a surface without a stage refuses even {},
// and a topic on "readme" is refused for the document before its value 7 is looked at. Echoed
// input is cut at 64 characters of its printed form, so a list starting with [' has room for only
// 62 k's. Slide numbers must be integers from 1 to 999, which rules out 2.0 and "2".
TEST(Stage, RefusalsWriteNothing) {
  struct Case {
    const char* kind;
    std::string command;
    std::string message;
  } cases[] = {
      {"kanban", "{}", "the 'kanban' surface has no stage"},
      {"composer", R"({"spot":"x"})", "the 'composer' surface has no stage"},
      {"board", "[]", "`stage` must be an object"},
      {"board", "null", "`stage` must be an object"},
      {"html", R"({"spot":7})", "`stage.spot` is a string or null"},
      {"html", R"({"spot":")" + std::string(201, 'w') + "\"}", "a spotlight is at most 200 characters of the page's words"},
      {"html", R"({"speaking":"yes"})", "`stage.speaking` is a boolean"},
      {"html", R"({"speaking":0})", "`stage.speaking` is a boolean"},
      {"markdown", R"({"topic":null})", "the stage belongs to the HTML page, not the 'markdown' document"},
      {"board", R"({"topic":"goals"})", "the stage belongs to the HTML page, not the 'board' document"},
      {"readme", R"({"topic":7})", "the stage belongs to the HTML page, not the 'readme' document"},
      {"html", R"({"topic":"two words"})", "not a topic key: 'two words' (letters, digits, . _ -; up to 64)"},
      {"html", R"({"topic":"-dash"})", "not a topic key: '-dash' (letters, digits, . _ -; up to 64)"},
      {"html", R"({"topic":""})", "not a topic key: '' (letters, digits, . _ -; up to 64)"},
      // What the client sent is echoed cut, whatever its length.
      {"html", R"({"topic":")" + std::string(65, 'k') + "\"}",
       "not a topic key: '" + std::string(64, 'k') + "\u2026' (letters, digits, . _ -; up to 64)"},
      {"html", R"({"topic":")" + std::string(1000000, 'k') + "\"}",
       "not a topic key: '" + std::string(64, 'k') + "\u2026' (letters, digits, . _ -; up to 64)"},
      {"html", R"({"topic":[")" + std::string(100, 'k') + "\"]}",
       "not a topic key: ['" + std::string(62, 'k') + "\u2026 (letters, digits, . _ -; up to 64)"},
      {"html", R"({"nav":{"cmd":")" + std::string(1000000, 'c') + "\"}}",
       "not a move: '" + std::string(64, 'c') + "\u2026' (next, prev or goto)"},
      {"board", R"({"nav":{"cmd":"goto","n":")" + std::string(1000000, 'n') + "\"}}",
       "goto needs a slide number 1\u2013999, not '" + std::string(64, 'n') + "\u2026'"},
      {"html", R"({"topic":1.0})", "not a topic key: 1.0 (letters, digits, . _ -; up to 64)"},
      {"html", R"({"topic":["a"]})", "not a topic key: ['a'] (letters, digits, . _ -; up to 64)"},
      {"html", R"({"nav":{}})", "not a move: 'None' (next, prev or goto)"},
      {"html", R"({"nav":{"cmd":"jump"}})", "not a move: 'jump' (next, prev or goto)"},
      {"html", R"({"nav":{"cmd":3}})", "not a move: '3' (next, prev or goto)"},
      {"board", R"({"nav":{"cmd":"goto"}})", "goto needs a slide number 1\u2013999, not None"},
      {"board", R"({"nav":{"cmd":"goto","n":0}})", "goto needs a slide number 1\u2013999, not 0"},
      {"board", R"({"nav":{"cmd":"goto","n":1000}})", "goto needs a slide number 1\u2013999, not 1000"},
      {"board", R"({"nav":{"cmd":"goto","n":2.0}})", "goto needs a slide number 1\u2013999, not 2.0"},
      {"board", R"({"nav":{"cmd":"goto","n":"2"}})", "goto needs a slide number 1\u2013999, not '2'"},
      // An earlier member that would write does not, when a later one is refused.
      {"html", R"({"spot":"kept out","speaking":true,"nav":{"cmd":"up"}})", "not a move: 'up' (next, prev or goto)"},
  };
  // Every case gets its own surface, so the empty "stage" map checked at the end can only be the
  // work of that one command.
  for (const auto& c : cases) {
    test::Surface surface(c.kind);
    StageRun run = stage(surface, c.command);
    ASSERT_FALSE(run.result) << c.command;
    EXPECT_EQ(run.result.error().message, c.message) << c.command;
    EXPECT_EQ(run.result.error().code, protocol::ErrorCode::invalid_op);
    EXPECT_FALSE(run.result.error().retryable);
    EXPECT_FALSE(run.committed.changed) << c.command;
    EXPECT_EQ(W(surface.map("stage")), "{}") << c.command;
  }
}

TEST(Stage, WritesOfEachMember) {
  // This is 249 characters long and collapses to 100 + 1 + 99 = 200, exactly the limit. It is
  // accepted, so the length is measured after whitespace is collapsed, not on what was sent.
  const std::string spot250 = std::string(100, 'a') + std::string(50, ' ') + std::string(99, 'b');
  // A null or blank spot is still a write: it stores empty text with a new "seq", so viewers can
  // notice the clearing. A null "speaking" stores false on its own but is skipped when a topic
  // comes with it. A "next" drops the "n" it was given, and a "nav" that is no object is ignored,
  // as are unknown members.
  struct Case {
    const char* kind;
    std::string command;
    const char* stage;  // the answer, also what the map holds
  } cases[] = {
      {"board", "{}", "{}"},
      {"html", R"({"spot":"  the   key\n passage "})", R"({"spot":{"seq":1700000000000,"text":"the key passage"}})"},
      {"markdown", R"({"spot":null})", R"({"spot":{"seq":1700000000000,"text":""}})"},
      {"readme", R"({"spot":" \t\n"})", R"({"spot":{"seq":1700000000000,"text":""}})"},
      {"html", R"({"spot":")" + spot250 + "\"}",
       R"({"spot":{"seq":1700000000000,"text":")" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       " bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\"}}"},
      {"board", R"({"speaking":true})", R"({"speaking":true})"},
      {"board", R"({"speaking":null})", R"({"speaking":false})"},
      {"html-ab12cd34", R"({"topic":"intro.v2_x-1","speaking":true})",
       R"({"speaking":true,"topic":"intro.v2_x-1","ts":1700000000000})"},
      {"html", R"({"topic":null,"speaking":null})", R"({"topic":"","ts":1700000000000})"},
      {"board", R"({"nav":{"cmd":"next","n":5}})", R"({"nav":{"cmd":"next","seq":1700000000000}})"},
      {"board", R"({"nav":{"cmd":"goto","n":999}})", R"({"nav":{"cmd":"goto","n":999,"seq":1700000000000}})"},
      {"board", R"({"nav":"next","other":1})", "{}"},
  };
  for (const auto& c : cases) {
    test::Surface surface(c.kind);
    StageRun run = stage(surface, c.command);
    ASSERT_TRUE(run.result) << c.command << ": " << run.result.error().message;
    EXPECT_EQ(W(*run.result), c.stage) << c.command;
    // The same text is expected twice because the answer is the whole "stage" map after the write,
    // not just the members that the command named.
    EXPECT_EQ(W(surface.map("stage")), c.stage) << c.command;
  }
}

TEST(Stage, ClearingWritesAndOtherKeysStay) {
  test::Surface surface("html");
  ASSERT_TRUE(stage(surface, R"({"spot":"first","topic":"goals","speaking":true})").result);
  {
    auto txn = surface.doc.write_txn();
    auto map = get_root_map(txn, "stage");
    insert_json(txn, *map, "theirs", J(R"({"x":1})"));
  }
  // A null "speaking" with a topic leaves the flag alone.
  StageRun run = stage(surface, R"({"spot":null,"topic":null,"speaking":null})", NOW + 5);
  ASSERT_TRUE(run.result);
  EXPECT_TRUE(run.committed.changed);
  EXPECT_EQ(W(*run.result),
            R"({"speaking":true,"spot":{"seq":1700000000005,"text":""},"theirs":{"x":1},"topic":"","ts":1700000000005})");
}

TEST(Stage, SequenceNumbers) {
  struct Case {
    const char* name;
    std::optional<const char*> stored;
    std::uint64_t now;
    std::optional<const char*> seq;  // none: refused
  } cases[] = {
      {"no entry", std::nullopt, NOW, "1700000000000"},
      {"clock behind 1 gives 1", std::nullopt, 0, "1"},
      {"not an object", "5", 0, "1"},
      {"empty object", "{}", 0, "1"},
      {"seq not a number", R"({"seq":"9"})", 0, "1"},
      {"seq too large to read", R"({"seq":1e400})", 7, "7"},
      {"past seq: now wins", R"({"seq":5})", NOW, "1700000000000"},
      {"seq equal to now: one more", R"({"seq":1700000000000})", NOW, "1700000000001"},
      {"future seq grows by one", R"({"seq":1800000000000})", NOW, "1800000000001"},
      {"fractional seq truncated", R"({"seq":1800000000000.9})", NOW, "1800000000001"},
      {"negative seq: the clock wins", R"({"seq":-4.5})", 0, "0"},
      // Where one more is no larger double, the next double is.
      {"2^53 - 1", R"({"seq":9007199254740991})", NOW, "9007199254740992"},
      {"2^53", R"({"seq":9007199254740992})", NOW, "9007199254740994"},
      {"2^60", R"({"seq":1.152921504606847e+18})", NOW, "1152921504606847232"},
      {"beyond 2^64", R"({"seq":1e30})", NOW, "1000000000000000160622113193984"},
      {"the largest double", R"({"seq":1.7976931348623157e308})", NOW, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<json::Value> stored;
    if (c.stored) stored = J(*c.stored);
    auto seq = next_stage_seq(stored, c.now);
    // Presence is asserted first, because the comparison below dereferences both sides.
    ASSERT_EQ(seq.has_value(), c.seq.has_value()) << c.name;
    if (seq) {
      EXPECT_EQ(W(*seq), *c.seq) << c.name;
    }
  }

  // From a peer's 2^53 - 2 every write still raises the stored "seq"; at the
  // largest double the write is refused and nothing is written.
  test::Surface surface("html");
  {
    auto txn = surface.doc.write_txn();
    auto map = get_root_map(txn, "stage");
    insert_json(txn, *map, "nav", J(R"({"cmd":"next","seq":9007199254740990})"));
    insert_json(txn, *map, "spot", J(R"({"seq":1.7976931348623157e308,"text":"x"})"));
  }
  // The stored value is far ahead of the clock, so the clock never wins here. The four writes go
  // to ...991, ...992, ...994 and ...996: plain steps of one up to 2^53, then steps of two.
  double last = 9007199254740990.0;
  for (int i = 0; i < 4; ++i) {
    StageRun run = stage(surface, R"({"nav":{"cmd":"next"}})");
    ASSERT_TRUE(run.result) << run.result.error().message;
    const double seq = record_number(surface.map("stage").find("nav")->find("seq"));
    EXPECT_GT(seq, last) << i;
    last = seq;
  }
  const std::string before = W(surface.map("stage"));
  // The "nav" part could be written on its own, but "spot" has no larger number left, so the whole
  // command is refused. The sequence numbers must therefore be worked out before the first write.
  StageRun refused = stage(surface, R"({"nav":{"cmd":"prev"},"spot":"y"})");
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().message, "the stage's 'spot' entry is at the largest seq and cannot be written again");
  EXPECT_FALSE(refused.committed.changed);
  EXPECT_EQ(W(surface.map("stage")), before);

  // Two writes within one millisecond still order, entry by entry.
  test::Surface board("board");
  ASSERT_TRUE(stage(board, R"({"spot":"a","nav":{"cmd":"prev"}})").result);
  // The clock has not moved, so "spot" goes one past its own last value. "nav" is not in this
  // command and keeps its number, as each entry counts for itself.
  StageRun second = stage(board, R"({"spot":"b"})");
  ASSERT_TRUE(second.result);
  EXPECT_EQ(W(*second.result),
            R"({"nav":{"cmd":"prev","seq":1700000000000},"spot":{"seq":1700000000001,"text":"b"}})");
}

TEST(Stage, TopicKeysAndSlideNumbers) {
  // A key starts with an ASCII letter or digit, may go on with those and . _ -, and is 1 to 64
  // long. The 64 and 65 character keys sit on either side of the limit, and é is refused although
  // it is a letter.
  struct Key {
    std::string text;
    bool ok;
  } keys[] = {{"a", true},  {"9lives", true},  {"intro.v2_x-1", true}, {std::string(64, 'z'), true},
              {"", false},  {"_x", false},     {".x", false},          {std::string(65, 'z'), false},
              {"a b", false}, {"caf\xC3\xA9", false}, {"a/b", false}};
  for (const auto& k : keys) EXPECT_EQ(is_topic_key(k.text), k.ok) << k.text;

  // Only the number's form is judged here: -3 is returned as it is, and the range 1 to 999 is left
  // to the goto check. 2.0 and 2e0 are whole but written as reals, so they give nothing, as does
  // an integer too large for 64 bits.
  struct Slide {
    const char* nav;
    std::optional<std::int64_t> n;
  } slides[] = {{R"({"n":3})", 3},          {R"({"n":-3})", -3}, {R"({"n":2.0})", std::nullopt},
                {R"({"n":2e0})", std::nullopt}, {R"({})", std::nullopt}, {R"({"n":"3"})", std::nullopt},
                {R"({"n":99999999999999999999})", std::nullopt}};
  for (const auto& s : slides) EXPECT_EQ(read_slide_number(J(s.nav)), s.n) << s.nav;
}

}  // namespace
}  // namespace qm::surfaces
