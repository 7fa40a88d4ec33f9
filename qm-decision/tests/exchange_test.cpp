// The pure parts of the decide exchange: the address, the token check,
// Server-Timing, the lone-surrogate scan and the reading of a body.
#include "qm/decision/exchange.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qm::decision {
namespace {

// Trailing slashes go first, then one /api/v1/loomwell ending, then one /api/v1/pagewick ending.
// That order explains the mixed rows: pagewick followed by loomwell loses both, while loomwell
// followed by pagewick loses the latter and keeps the former.
TEST(DecideBaseUrl, DropsSlashesAndApiRootsOnce) {
  struct Case {
    const char* url;
    const char* base;
  } cases[] = {
      {"https://s.test", "https://s.test"},
      {"https://s.test///", "https://s.test"},
      {"https://s.test/api/v1/loomwell/", "https://s.test"},
      {"https://s.test/api/v1/pagewick/api/v1/loomwell", "https://s.test"},
      {"https://s.test/api/v1/loomwell/api/v1/pagewick", "https://s.test/api/v1/loomwell"},
      {"https://s.test/api/v1/loomwell/api/v1/loomwell", "https://s.test/api/v1/loomwell"},
      {"https://s.test/api/v1/loomwell//", "https://s.test"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_base_url(c.url), c.base) << c.url;
}

TEST(HeaderValues, TellControlBytesApart) {
  EXPECT_TRUE(is_header_value("Bearer a\tb c~"));
  EXPECT_TRUE(is_header_value("Bearer \x80\xff"));
  EXPECT_FALSE(is_header_value("Bearer a\nb"));
  EXPECT_FALSE(is_header_value("Bearer \x7f"));
  // The explicit length 8 keeps the NUL in the string; built from the literal alone, it would end
  // after the space.
  EXPECT_FALSE(is_header_value(std::string("Bearer \0", 8)));
  // The visible check still allows a tab but, unlike is_header_value, refuses bytes from 0x80 up.
  EXPECT_TRUE(is_visible_header_value("decide;dur=1, db;dur=2\t"));
  EXPECT_FALSE(is_visible_header_value("decide;dur=1\x80"));
}

// The first entry named decide settles the result: if its number can't be read, as in dur=abc, a
// later good entry isn't tried. Spaces around an entry are dropped, but spaces inside it or a
// further parameter after the number give no value.
TEST(ServerTiming, TakesTheFirstDecideEntry) {
  struct Case {
    const char* header;  // nullptr: no header
    double value;        // NaN: none
  } cases[] = {
      {"decide;dur=12.5", 12.5},
      {"db;dur=3, decide;dur=7", 7},
      {"decide;dur=7, decide;dur=8", 7},
      {"decide;dur=abc, decide;dur=8", NAN},
      {"decide;dur=7;desc=x", NAN},
      {"decide ;dur=7", NAN},
      {"decide;dur= 7", NAN},
      {"  decide;dur=7  ", 7},
      {"decide", NAN},
      {"Decide;dur=7", NAN},
      {"decide;dur=-1e2", -100},
      {"decide;dur=+.5", 0.5},
      {"decide;dur=1.", 1},
      {"decide;dur=1e999", INFINITY},
      {"decide;dur=1e-999", 0},
      {"decide;dur=", NAN},
      {"", NAN},
      {nullptr, NAN},
  };
  for (const Case& c : cases) {
    auto got = parse_server_timing(c.header ? std::optional<std::string_view>(c.header) : std::nullopt);
    const char* what = c.header ? c.header : "(none)";
    // NaN marks "no value" in the table, and since NaN equals nothing, not even itself, it has to
    // be tested with isnan. A row therefore can't expect a parsed NaN, so that input is checked
    // after the loop.
    if (std::isnan(c.value)) {
      EXPECT_FALSE(got) << what;
    } else {
      ASSERT_TRUE(got) << what;
      EXPECT_EQ(*got, c.value) << what;
    }
  }
  auto inf = parse_server_timing("decide;dur=inf");
  ASSERT_TRUE(inf);  // it reads; the operation then reports null
  EXPECT_TRUE(std::isinf(*inf));
  auto nan = parse_server_timing("decide;dur=NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(LoneSurrogateScan, FindsUnpairedEscapesOnly) {
  struct Case {
    const char* body;
    bool lone;
  } cases[] = {
      {R"("\ud800")", true},
      {R"("\udc00")", true},
      {R"("\ud83d\ude00")", false},
      {R"("\ud83d\u0041")", true},
      {R"("\ud83d")", true},
      {R"("\uZZZZ\ud800")", false},  // the first unreadable escape ends the scan
      {R"("\\ud800")", false},        // an escaped backslash, then plain text
      {R"("\u+800\ud800")", true},    // "+800" reads as 0x800
      {R"({"a":"\u0041"})", false},
      {R"("\u12")", false},
      {"\\", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_lone_surrogate_escape(c.body), c.lone) << c.body;
}

// The three reasons separate broken syntax, bytes that aren't UTF-8, and a body that is valid JSON
// syntax but holds a lone surrogate. A leading byte order mark and a second value after the first
// both count as syntax errors.
TEST(ReadDecisionBody, NamesEachKindOfBrokenBody) {
  struct Case {
    std::string body;
    const char* reason;  // nullptr: parsed
  } cases[] = {
      {R"({"a":"\ud83d\ude00"})", nullptr},
      {"{", "JSONDecodeError"},
      {"", "JSONDecodeError"},
      {R"("\ud800")", "no canonical form"},
      {"{\"a\":\"\xff\"}", "UnicodeDecodeError"},
      {"\xef\xbb\xbf{}", "JSONDecodeError"},
      {std::string(129, '[') + std::string(129, ']'), "JSONDecodeError"},  // deeper than the reader goes
      {"{} {}", "JSONDecodeError"},
  };
  for (const Case& c : cases) {
    auto read = read_decision_body(c.body);
    if (c.reason == nullptr) {
      EXPECT_TRUE(std::holds_alternative<json::Value>(read)) << c.body;
    } else {
      // std::get throws on the wrong alternative, so this must be an ASSERT, which leaves the test
      // before the next line runs.
      ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.body;
      EXPECT_EQ(std::get<std::string>(read), c.reason) << c.body;
    }
  }
}

}  // namespace
}  // namespace qm::decision
