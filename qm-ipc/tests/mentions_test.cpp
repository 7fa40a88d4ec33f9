// The mention rule (word boundaries, letter case, Unicode word characters),
// the line diff of the mentions watch, and awareness peers by "who".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm/ipc/ops/mentions.hpp"
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"

namespace qm::ipc {
namespace {

TEST(MentionRule, StandsAsAWordOfItsOwn) {
  struct Case {
    const char* line;
    bool mentions;
  } cases[] = {
      {"@agent", true},
      {"@agent please look", true},
      {"hey @agent", true},
      {"hey @agent, and you", true},
      {"@Agent: can you", true},
      {"PING @AGENT.", true},
      {"thanks @agent. Next line", true},
      {"ask @agent-", true},
      {"ask @agent..", true},
      {"ask @agent--now", true},
      {"(@agent)", true},
      {"\xe2\x80\x94@agent\xe2\x80\x94", true},       // em dashes around
      {"\xe3\x80\x80@agent\xe3\x80\x82", true},       // ideographic space and full stop
      {"mail@agent", false},                          // a letter before: an e-mail address
      {"x_@agent", false},                            // "_" is a word character
      {"7@agent", false},                             // so are digits
      {"\xc3\xa9@agent", false},                      // and non-ASCII letters
      {"@agents", false},
      {"@agent_2", false},
      {"@agent2", false},
      {"@agent\xc3\xa9", false},                      // é
      {"@agent\xd9\xa1", false},                      // ARABIC-INDIC DIGIT ONE (Nd)
      {"@agent\xe2\x85\xa3", false},                  // ROMAN NUMERAL FOUR (Nl)
      {"@agent\xc2\xbd", false},                      // VULGAR FRACTION ONE HALF (No)
      {"@agent.smith", false},                        // dotted name
      {"@agent-bot", false},                          // hyphenated name
      {"@agent:example.org", false},                  // colon-qualified name
      {"@agent.\xc3\xa9", false},                     // a letter after the full stop
      {"agent", false},                               // no "@"
      {"mail@agent and then @agent", true},           // the second occurrence counts
      {"@agent@agent", true},                         // "@" is no word character
      {"", false},
  };
  const std::vector<std::string> names{"agent"};
  for (const Case& c : cases) EXPECT_EQ(line_mentions(c.line, names), c.mentions) << c.line;
}

TEST(MentionRule, NamesLoseTheirLeadingAtSignsAndCaseDoesNotMatter) {
  struct Case {
    std::vector<std::string> names;
    const char* line;
    bool mentions;
  } cases[] = {
      {{"@@Agent"}, "hi @agent", true},
      {{"@"}, "hi @ there", false},          // a name of "@" only is skipped
      {{"@@@"}, "@@@@", false},
      {{"", "@", "bob"}, "cc @bob", true},   // skipped names do not stop the others
      {{"bob", "agent"}, "@bob and @agent", true},
      {{"bob", "agent"}, "@carol", false},
      {{"\xc3\x84gent"}, "@\xc3\x84GENT!", true},                          // Ägent / ÄGENT
      {{"\xce\xa3\xce\xbf\xcf\x86\xce\xaf\xce\xb1"}, "@\xce\xa3\xce\x9f\xce\xa6\xce\x8a\xce\x91 \xce\xb5\xce\xb4\xcf\x8e", true},  // Σοφία / ΣΟΦΊΑ
      {{"a.b"}, "@a.b: hello", true},        // names may hold dots themselves
      {{"a.b"}, "@a.bc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(line_mentions(c.line, c.names), c.mentions) << c.line;
}

std::vector<std::string> added(std::string_view before, std::string_view now) {
  std::vector<std::string> out;
  for (std::string_view line : added_lines(before, now)) out.emplace_back(line);
  return out;
}

TEST(LineDiff, AddedLinesByCount) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* what;
    const char* before;
    const char* now;
    Lines added;
  } cases[] = {
      {"a line appended", "a\nb\n", "a\nb\nc\n", {"c"}},
      {"a last line without a line feed counts", "a\n", "a\nend", {"end"}},
      {"a final line feed starts no line", "a", "a\n", {}},
      {"a copy of an existing line is new once", "x\n", "x\nx\n", {"x"}},
      {"moved lines are not new", "a\nb\nc", "c\na\nb", {}},
      {"an edited line is new", "hi @agent\n", "hi @agent!\n", {"hi @agent!"}},
      {"a carriage return before the line feed is not part of the line", "a\n", "a\r\nb\r\n", {"b"}},
      {"a carriage return elsewhere is", "a\n", "a\rb\n", {"a\rb"}},
      {"empty and white-space lines are ignored", "", "\n  \n\t\n\xe3\x80\x80\n\xc2\xa0\n", {}},
      {"lines are kept untrimmed", "", "  indented  \n", {"  indented  "}},
      {"from nothing, every line in order", "", "one\ntwo\none\n", {"one", "two", "one"}},
      {"deleting adds nothing", "a\nb\nc\n", "a\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(added(c.before, c.now), c.added) << c.what;
}

TEST(AwarenessPeers, KeyedByUserIdThenNameThenEmpty) {
  std::vector<json::Value> users;
  for (const char* text : {
           R"({"userId":"@ann:x","name":"Ann"})",
           R"({"name":"Bob"})",
           R"({"userId":7,"name":"Seven"})",           // a non-text userId: the empty text
           R"({"name":3})",                            // neither: the empty text, replacing "Seven"
           R"({"userId":"@ann:x","name":"Ann again"})",  // a later peer replaces an earlier one
       }) {
    users.push_back(json::parse(text).value());
  }
  std::map<std::string, std::string> got;
  for (const auto& [who, user] : peers_by_who(users)) got.emplace(who, json::write(user));
  const std::map<std::string, std::string> expected{
      {"", R"({"name":3})"},
      {"@ann:x", R"({"name":"Ann again","userId":"@ann:x"})"},
      {"Bob", R"({"name":"Bob"})"},
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace qm::ipc
