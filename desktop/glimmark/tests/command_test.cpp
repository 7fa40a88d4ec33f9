// Which command-file texts hold a new command, the start-up "ts", and the
// exact log lines.
#include "qm/glimmark/command.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::glimmark {
namespace {

// Feeds literal texts to the command parser and compares the results with tables of expected
// outcomes, without touching a file or a clock. A text becomes a command only when it passes the
// strict checks on its stamp and coordinates, whereas the optional members fall back to defaults.
// The start-up stamp has looser rules than a full command, and the log lines are compared
// character by character.
TEST(CommandPath, AnUnsetOrEmptyVariableMeansTheDefault) {
  EXPECT_EQ(command_path_from(nullptr), "/tmp/pointer-cmd.json");
  EXPECT_EQ(command_path_from(""), "/tmp/pointer-cmd.json");
  EXPECT_EQ(command_path_from("/run/user/1000/cmd.json"), "/run/user/1000/cmd.json");
  EXPECT_EQ(command_path_from(" "), " ") << "any other value is a path as it stands";
}

// The stamp must be strictly greater than the last one. With a last stamp of 5, 6 passes while 5
// and 4.5 do not, and with a last stamp of 0 a stamp of 0 is refused. Negative stamps follow the
// same comparison, so -1 passes after -2.
TEST(AcceptCommand, NewerNumericTsWithBothCoordinatesOnly) {
  struct Case {
    const char* name;
    const char* text;
    double last_ts;
    bool accepted;
  };
  // The required members are not converted: the string "9" is refused although its number would be
  // newer than 5. Text after the closing brace spoils the whole command, but surrounding
  // whitespace does not.
  const Case cases[] = {
      {"newer", R"({"ts":6,"nx":0.5,"ny":0.5})", 5, true},
      {"equal ts", R"({"ts":5,"nx":0.5,"ny":0.5})", 5, false},
      {"older ts", R"({"ts":4.5,"nx":0.5,"ny":0.5})", 5, false},
      {"string ts", R"({"ts":"9","nx":0.5,"ny":0.5})", 5, false},
      {"missing ts", R"({"nx":0.5,"ny":0.5})", 0, false},
      {"missing ny", R"({"ts":6,"nx":0.5})", 5, false},
      {"missing nx", R"({"ts":6,"ny":0.5})", 5, false},
      {"string nx", R"({"ts":6,"nx":"0.5","ny":0.5})", 5, false},
      {"null ny", R"({"ts":6,"nx":0.5,"ny":null})", 5, false},
      {"array", R"([6,0.5,0.5])", 0, false},
      {"empty object", "{}", 0, false},
      {"malformed", R"({"ts":6,"nx":0.5,"ny":0.5)", 0, false},
      {"trailing garbage", R"({"ts":6,"nx":0.5,"ny":0.5} x)", 0, false},
      {"empty file", "", 0, false},
      {"ts too large for a double", R"({"ts":1e400,"nx":0.5,"ny":0.5})", 0, false},
      {"negative ts above a negative last", R"({"ts":-1,"nx":0,"ny":0})", -2, true},
      {"zero ts at start", R"({"ts":0,"nx":0,"ny":0})", 0, false},
      {"integer coordinates", R"({"ts":1,"nx":1,"ny":0})", 0, true},
      {"whitespace around", " \n{\"ts\":1,\"nx\":1,\"ny\":0}\n", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only acceptance is compared here; the parsed values are checked in the next test.
    EXPECT_EQ(accept_command(c.text, c.last_ts).has_value(), c.accepted);
  }
}

TEST(AcceptCommand, OptionalMembersDefaultWhenAbsentOrOfAnotherType) {
  // The unknown member x must not get the command refused. The fractions 0.25 and 0.75 are exact
  // in binary, so plain equality is enough.
  auto full = accept_command(R"({"ts":7,"nx":0.25,"ny":0.75,"sw":2880,"sh":1800,"label":"Send","x":1})", 0);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->ts, 7);
  EXPECT_EQ(full->nx, 0.25);
  EXPECT_EQ(full->ny, 0.75);
  EXPECT_EQ(full->sw, 2880);
  EXPECT_EQ(full->sh, 1800);
  EXPECT_EQ(full->label, "Send");

  // A wrong type in an optional member costs only that member, whereas in ts, nx or ny it costs
  // the command. The sizes then become 0, the same as when they are absent.
  auto odd = accept_command(R"({"ts":7,"nx":0,"ny":0,"sw":"2880","sh":null,"label":42})", 0);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->sw, 0);
  EXPECT_EQ(odd->sh, 0);
  EXPECT_EQ(odd->label, "");
}

TEST(AcceptCommand, ALabelIsCutAfterItsLongestLength) {
  const std::string e_acute = "\xC3\xA9", ellipsis = "\xE2\x80\xA6";
  // The string constructor that repeats takes a single char, so units of several bytes need this
  // loop.
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string label, want;
  };
  // The ellipsis comes on top of the longest length, so a cut label has max_label_length + 1
  // characters. In the mixed case the four-byte character takes the last place whole, and only the
  // one after it is dropped.
  const Case cases[] = {
      {"short", "Send", "Send"},
      {"exactly the longest", repeat("a", max_label_length), repeat("a", max_label_length)},
      {"one more", repeat("a", max_label_length + 1), repeat("a", max_label_length) + ellipsis},
      {"a megabyte", repeat("b", 1 << 20), repeat("b", max_label_length) + ellipsis},
      // Characters, not bytes, and never half of one.
      {"two-byte characters", repeat(e_acute, max_label_length + 5), repeat(e_acute, max_label_length) + ellipsis},
      {"mixed at the cut", repeat("a", max_label_length - 1) + "\xF0\x9F\x91\x89" + e_acute,
       repeat("a", max_label_length - 1) + "\xF0\x9F\x91\x89" + ellipsis},
  };
  for (const Case& c : cases) {
    // The label is pasted into the JSON unescaped, so a case added here must not contain a quote,
    // a backslash or a control character.
    auto got = accept_command(R"({"ts":1,"nx":0,"ny":0,"label":")" + c.label + "\"}", 0);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->label, c.want) << c.name;
  }
}

TEST(StartupTs, TakenOnlyFromAnObjectWithANumberTs) {
  struct Case {
    const char* text;
    std::optional<double> ts;
  };
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"ts": 5, "nx": 0.5, "ny": 0.5})", 5.0},
      {R"({"ts": 5})", 5.0},  // no coordinates needed to remember the stamp
      {R"({"ts": "5"})", std::nullopt},
      {R"([5])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals keeps "no stamp" apart from a stamp of 0.
    EXPECT_EQ(startup_ts(c.text), c.ts);
  }
}

TEST(LogLines, ExactTexts) {
  EXPECT_EQ(up_line({0, 0, 1440, 900}, "/tmp/pointer-cmd.json"),
            "glimmark up on 1440x900 \xE2\x80\x94 watching /tmp/pointer-cmd.json");
  EXPECT_EQ(accepted_line({.ts = 1, .nx = 0.25, .ny = 12.5, .sw = 0, .sh = 0, .label = ""}), "glimmark accepted ts=1.0 nx=0.25 ny=12.5");
  // Whole numbers are printed with a trailing .0 and without an exponent even at this size, which
  // a double still holds exactly. A negative zero keeps its sign in this line.
  EXPECT_EQ(accepted_line({.ts = 1765900000123, .nx = 1e-05, .ny = -0.0, .sw = 0, .sh = 0, .label = ""}),
            "glimmark accepted ts=1765900000123.0 nx=1e-05 ny=-0.0");
  // Unlike the accepted line, this one prints whole numbers without a fraction, and a negative
  // zero as plain 0.
  EXPECT_EQ(moved_line({1280, -0.0, 1280, 1024}), "glimmark moved to 1280x1024 at (1280,0)");
  EXPECT_EQ(moved_line({-1920, 100, 1920, 1080}), "glimmark moved to 1920x1080 at (-1920,100)");
}

}  // namespace
}  // namespace qm::glimmark
