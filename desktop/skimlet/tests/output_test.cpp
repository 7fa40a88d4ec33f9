// The output line: sorted keys, the platform serialiser's escapes, and the
// fixed fallback when a field cannot be written.
#include "qm/skimlet/output.hpp"

#include <gtest/gtest.h>

namespace qm::skimlet {
namespace {

// Context is filled by position: app, window_title, url, selected, path, then the late-copy flag.
// The expected lines follow key order instead, so the two orders differ. The late_copy key is
// written only when the flag is set; the cases that leave it out expect no such key.
TEST(EmitText, SortedKeysAndEscapes) {
  struct Case {
    const char* name;
    Context context;
    const char* line;
  };
  const Case cases[] = {
      {"nothing found", {}, R"({"app":"","path":"none","selected":"","url":"","window_title":""})"},
      {"every field",
       {"Firefox", "Issues \xE2\x80\x94 Mozilla Firefox", "https://example.com/a?b=1", "sel", SelectionPath::ax},
       R"({"app":"Firefox","path":"ax","selected":"sel","url":"https:\/\/example.com\/a?b=1",)"
       R"("window_title":"Issues )"
       "\xE2\x80\x94"
       R"( Mozilla Firefox"})"},
      {"clipboard path", {"Notes", "", "", "copied", SelectionPath::clipboard},
       R"({"app":"Notes","path":"clipboard","selected":"copied","url":"","window_title":""})"},
      {"quotes, backslashes and controls",
       {"a\"b\\c", "", "", std::string("l1\nl2\r\t\b\f\x01\x1f\x7f", 12), SelectionPath::clipboard},
       R"({"app":"a\"b\\c","path":"clipboard","selected":"l1\nl2\r\t\b\f\u0001\u001f)"
       "\x7f"
       R"(","url":"","window_title":""})"},
      {"NUL inside a selection", {"A", "", "", std::string("x\0y", 3), SelectionPath::ax},
       R"({"app":"A","path":"ax","selected":"x\u0000y","url":"","window_title":""})"},
      {"a copy that came late", {"Notes", "Draft", "", "", SelectionPath::none, true},
       R"({"app":"Notes","late_copy":true,"path":"none","selected":"","url":"","window_title":"Draft"})"},
      {"astral and line separator", {"\xF0\x9F\x98\x80", "\xE2\x80\xA8", "", "", SelectionPath::none},
       "{\"app\":\"\xF0\x9F\x98\x80\",\"path\":\"none\",\"selected\":\"\",\"url\":\"\",\"window_title\":\"\xE2\x80\xA8\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(emit_text(c.context), std::string(c.line) + "\n") << c.name;
}

TEST(EmitText, AFieldThatIsNotUtf8GivesTheFixedText) {
  // These keys are not sorted, which tells this text from the line for an empty context, whose
  // values are the same.
  const std::string fallback = R"({"app":"","window_title":"","url":"","selected":"","path":"none"})"
                               "\n";
  const std::string bad[] = {"\xFF", "ab\xC3", "\xED\xA0\x80" /* a lone surrogate */, "\xC0\xAF" /* overlong */};
  for (const std::string& b : bad) {
    Context c{"App", "Title", "", "text", SelectionPath::ax};
    // One bad field is enough to lose the valid ones too, and path falls from ax to none. Each
    // field is restored before the next, so only one is bad at a time.
    for (std::string* field : {&c.app, &c.window_title, &c.url, &c.selected}) {
      const std::string keep = *field;
      *field = b;
      EXPECT_EQ(emit_text(c), fallback);
      *field = keep;
    }
    // With every field restored the normal line returns, so the bad bytes alone caused the
    // fallback.
    EXPECT_NE(emit_text(c), fallback);
  }
}

}  // namespace
}  // namespace qm::skimlet
