// Surface-kind predicates and percent-encoding.
#include "qm/protocol/kinds.hpp"

#include <gtest/gtest.h>

using namespace qm::protocol;

// Runs each kind through all the predicates, so one row gives its whole classification. A page
// variant is html or markdown, a hyphen and exactly eight lower-case letters or digits, as in
// html-0a1b2c3d. The kind readme counts as markdown and takes that canonical name.
TEST(Kinds, Predicates) {
  struct Case {
    const char* kind;
    bool html, markdown;
    const char* canonical;  // nullptr for none
    // Not the same as having a canonical name: board is true here but has none.
    bool text_or_board;
  } cases[] = {
      {"html", true, false, "html", true},
      {"markdown", false, true, "markdown", true},
      {"readme", false, true, "markdown", true},
      {"html-0a1b2c3d", true, false, "html", true},
      {"markdown-abcdefgh", false, true, "markdown", true},
      {"markdown-12345678", false, true, "markdown", true},
      {"markdown-abcdefg", false, false, nullptr, false},     // 7 characters
      {"markdown-abcdefghi", false, false, nullptr, false},   // 9 characters
      {"markdown-abcDefgh", false, false, nullptr, false},    // upper case
      {"markdown-abc_efgh", false, false, nullptr, false},
      {"markdown_abcdefgh", false, false, nullptr, false},    // not a hyphen
      {"Markdown", false, false, nullptr, false},
      {"HTML", false, false, nullptr, false},
      {"readme-abcdefgh", false, false, nullptr, false},      // readme has no page variants
      {"board-abcdefgh", false, false, nullptr, false},
      {"board", false, false, nullptr, true},
      {"kanban", false, false, nullptr, false},
      {"", false, false, nullptr, false},
      {"markdown-", false, false, nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_html_kind(c.kind), c.html) << c.kind;
    EXPECT_EQ(is_markdown_kind(c.kind), c.markdown) << c.kind;
    const auto name = canonical_text_kind_name(c.kind);
    EXPECT_EQ(name.has_value(), c.canonical != nullptr) << c.kind;
    // Both sides are tested because an empty optional must not be dereferenced and a null pointer
    // must not be compared as text. A disagreement has already been reported by the line above.
    if (name && c.canonical) {
      EXPECT_EQ(*name, c.canonical) << c.kind;
    }
    // The enum form must exist for exactly the kinds that have a canonical name.
    EXPECT_EQ(canonical_text_kind(c.kind).has_value(), c.canonical != nullptr) << c.kind;
    EXPECT_EQ(is_text_or_board_kind(c.kind), c.text_or_board) << c.kind;
  }
  EXPECT_EQ(page_variant_suffix("html-zz99aa00", "html"), "zz99aa00");
  // The character after the base must be a hyphen. After "htm" comes 'l', so a mere prefix does
  // not match.
  EXPECT_EQ(page_variant_suffix("html-zz99aa00", "htm"), std::nullopt);
  EXPECT_EQ(canonical_text_kind("readme"), TextKind::markdown);
}

// The names a surface may be given, wherever it is named.
TEST(Kinds, WellFormedKindsAndUsableRooms) {
  // A kind has 1 to 64 characters, starts with a lower-case letter and goes on with lower-case
  // letters, digits or hyphens. It need not be a known kind: "b" passes.
  const struct Case {
    std::string kind;
    bool ok;
  } kinds[] = {
      {"markdown", true},           {"html-0a1b2c3d", true}, {"b", true},          {std::string(64, 'a'), true},
      {std::string(65, 'a'), false}, {"", false},           {"Markdown", false},  {"1abc", false},
      {"9abc", false},              {"-", false},            {"-abc", false},      {"mark_down", false},
      {"caf\xc3\xa9", false},       {"a/b", false},
  };
  for (const Case& c : kinds) EXPECT_EQ(is_well_formed_kind(c.kind), c.ok) << c.kind;
  // The limits are on length: 1 to 255 bytes pass, 0 and 256 fail.
  const struct {
    std::string room;
    bool ok;
  } rooms[] = {{"!r:example.org", true}, {std::string(255, 'r'), true}, {std::string(256, 'r'), false}, {"", false}};
  for (const auto& c : rooms) EXPECT_EQ(is_usable_room(c.room), c.ok) << c.room.size();
}

// Works on bytes, so U+00E9 becomes %C3%A9 and a lone 0xFF is accepted. Letters, digits and - . _
// ~ stay as they are. The percent sign is itself encoded, so encoding twice turns "%" into
// "%2525"; encode a text once.
TEST(Kinds, PercentEncode) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"!room:example.org", "%21room%3Aexample.org"},
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {std::string("\0\x0f/", 3), "%00%0F%2F"},
      {"%", "%25"},
      {"\xFF", "%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}
