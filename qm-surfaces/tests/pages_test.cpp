// The page list (filtering, titles, icons, both parent rules, order) and
// add_page, applied through the batch as the IPC server applies it.
#include "qm/surfaces/pages.hpp"
#include "qm/surfaces/views.hpp"
#include "surface_fixture.hpp"

namespace qm::surfaces {
namespace {

using test::J;
using test::Surface;
using test::W;

// The parsed value sits in a named local because the loop walks an object that lives inside it;
// looping over a temporary could leave the range dangling. Keys and values are copied into the
// result, which outlives the parse. The text must hold a JSON object, as the result of as_object
// is dereferenced without a check.
std::vector<std::pair<std::string, json::Value>> entries(std::string_view object) {
  std::vector<std::pair<std::string, json::Value>> out;
  const json::Value parsed = J(object);
  for (const auto& [key, value] : *parsed.as_object()) out.emplace_back(key, value);
  return out;
}

// (id, member) of every listed page, in list order.
std::vector<std::string> column(const json::Array& pages, std::string_view member) {
  // Only the named member is collected, as JSON text, so strings keep their quotes in the expected
  // lists. The member has to exist on every page passed in, since the result of find is
  // dereferenced directly.
  std::vector<std::string> out;
  for (const json::Value& page : pages) out.push_back(W(*page.find(member)));
  return out;
}

// Puts entries straight into the "pages" root, past add_page and its checks, so a test can start
// from records add_page would refuse, such as parent cycles. A failed ASSERT in here returns from
// this helper only; the calling test would carry on with an unseeded map.
void seed_pages(Surface& s, std::string_view object) {
  auto txn = s.doc.write_txn();
  auto map = get_root_map(txn, "pages");
  ASSERT_TRUE(map);
  const json::Value parsed = J(object);
  for (const auto& [key, value] : *parsed.as_object()) insert_json(txn, *map, key, value);
  txn.commit();
}

// Each dropped entry breaks one rule: upper case, three characters, nine characters, or a value
// that is no object. The survivor stores a wrong type in four members, and a wrong type costs the
// default, not the page: order "3" and a null created read as 0, by 7 and icon 5 as "".
TEST(ListPages, KeepsOnlyPageIdsHoldingObjectsWithEveryMemberDefaulted) {
  const auto pages = list_pages(entries(R"({
      "ABCDEFGH": {"title": "upper"}, "abc": {"title": "short"}, "abcdefghi": {"title": "long"},
      "aaaaaaaa": "not an object", "bbbbbbbb": {"order": "3", "by": 7, "created": null, "icon": 5}})"),
                                "markdown");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(W(pages[0]), R"({"by":"","created":0,"icon":"","id":"bbbbbbbb","kind":"markdown-bbbbbbbb","order":0,)"
                         R"("parent":null,"title":"Untitled page"})");
  EXPECT_TRUE(list_pages({}, "html").empty());
}

// Whitespace runs in a title become one space and the ends are trimmed, with U+001F and U+3000
// counting as whitespace too; nothing left means "Untitled page". The hundred x's are cut to 80.
TEST(ListPages, TitlesAndIconsAreCollapsedAndCut) {
  const std::string hundred(100, 'x');
  const auto pages = list_pages(entries(R"({
      "p0000001": {"order": 1, "title": "   "},
      "p0000002": {"order": 2, "title": "a\t\nb", "icon": "a b\u00e9cdefghij"},
      "p0000003": {"order": 3, "title": ")" + hundred + R"("},
      "p0000004": {"order": 4, "title": " \u001f caf\u00e9 \u3000 ol\u00e9 ", "icon": "\u2003\ud83d\ude00"}})"),
                                "html");
  EXPECT_EQ(column(pages, "title"), (std::vector<std::string>{"\"Untitled page\"", "\"a b\"",
                                                              "\"" + std::string(80, 'x') + "\"",
                                                              "\"caf\xC3\xA9 ol\xC3\xA9\""}));
  EXPECT_EQ(column(pages, "icon"),
            (std::vector<std::string>{"\"\"", "\"ab\xC3\xA9" "cdefg\"", "\"\"", "\"\xF0\x9F\x98\x80\""}));
}

// A parent is shown only when it names another listed page that is not itself nested. The stored
// parents decide this, which is why in a cycle of two both pages lose theirs: each sees the other
// as nested. No case sets order or created, so both default to 0 and the ids alone sort the list.
TEST(ListPages, ParentRules) {
  struct Case {
    const char* what;
    const char* pages;
    const char* parents;  // in id order, which is list order here
  } cases[] = {
      {"own id, 7 characters, a number, upper case", R"({
          "aaaaaaa1": {"parent": "aaaaaaa1"}, "aaaaaaa2": {"parent": "aaaaaaa"},
          "aaaaaaa3": {"parent": 5}, "aaaaaaa4": {"parent": "AAAAAAA1"}})",
       "[null,null,null,null]"},
      {"one level: A <- B <- C lists C as top-level", R"({
          "aaaaaaaa": {}, "bbbbbbbb": {"parent": "aaaaaaaa"}, "cccccccc": {"parent": "bbbbbbbb"}})",
       R"([null,"aaaaaaaa",null])"},
      {"a missing parent", R"({"aaaaaaaa": {"parent": "zzzzzzzz"}})", "[null]"},
      {"two pages naming each other are both top-level", R"({
          "aaaaaaaa": {"parent": "bbbbbbbb"}, "bbbbbbbb": {"parent": "aaaaaaaa"}})",
       "[null,null]"},
      {"a parent that is not listed (no object) is missing", R"({
          "aaaaaaaa": "x", "bbbbbbbb": {"parent": "aaaaaaaa"}})",
       "[null]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json::Array parents;
    for (const json::Value& page : list_pages(entries(c.pages), "markdown")) parents.push_back(*page.find("parent"));
    EXPECT_EQ(W(json::Value(parents)), c.parents);
  }
}

// zzzzzzz2 has created 1 yet comes before zzzzzzz4 with created 0, which shows that -0 sorts ahead
// by order and not by a tie-break. Among orders equal to 1, created 3 precedes 9; among those
// equal to 2, created is 5 throughout and the ids settle it.
TEST(ListPages, OrderThenCreatedThenId) {
  const auto pages = list_pages(entries(R"({
      "xxxxxxx1": {"order": 2, "created": 5}, "xxxxxxx2": {"order": 1, "created": 9},
      "xxxxxxx3": {"order": 1, "created": 3}, "yyyyyyy2": {"order": 2.0, "created": 5},
      "yyyyyyy1": {"order": 2, "created": 5}, "zzzzzzz1": {"order": 0, "created": 1},
      "zzzzzzz2": {"order": -0.0, "created": 1}, "zzzzzzz3": {"order": 1e999, "created": 1},
      "zzzzzzz4": {"order": "1", "created": 0}})"),
                                "html");
  // -0 before 0; an order that does not read as a finite number (1e999,
  // a string) counts as 0; 2.0 and 2 are one order, so the ids decide.
  EXPECT_EQ(column(pages, "id"),
            (std::vector<std::string>{"\"zzzzzzz2\"", "\"zzzzzzz4\"", "\"zzzzzzz1\"", "\"zzzzzzz3\"", "\"xxxxxxx3\"",
                                      "\"xxxxxxx2\"", "\"xxxxxxx1\"", "\"yyyyyyy1\"", "\"yyyyyyy2\""}));
  // Numbers are listed as stored.
  EXPECT_EQ(W(*pages.back().find("order")), "2.0");
}

// The id is generated, so the expected texts are built around the one that was answered. The
// created value holds only while the surface applies edits at the fixed time 1700000000000.
TEST(AddPage, WritesTheRecordAndAnswersIt) {
  Surface s("markdown");
  auto b = s.edit(R"([{"op":"add_page","title":"Notes","by":"alice"}])");
  ASSERT_FALSE(b.error) << *b.error;
  const json::Value& r = b.results.at(0);
  const std::string id = *r.find_string("id");
  EXPECT_TRUE(is_page_id(id));
  EXPECT_EQ(W(r), R"({"by":"alice","created":1700000000000,"id":")" + id + R"(","kind":"markdown-)" + id +
                      R"(","order":1,"title":"Notes"})");
  // The stored record has neither id nor kind: the id is the map key, and the kind is made from
  // the surface's kind and that id. The answer above carries both.
  EXPECT_EQ(W(s.map("pages")), R"({")" + id + R"(":{"by":"alice","created":1700000000000,"order":1,"title":"Notes"}})");
  EXPECT_FALSE(b.caret);
  // The view lists it.
  auto txn = s.doc.read_txn();
  // The listing also fills in icon "" and parent null, which neither the record nor the answer
  // contains.
  EXPECT_EQ(W(json::Value(read_page_list(txn, "markdown"))),
            R"([{"by":"alice","created":1700000000000,"icon":"","id":")" + id + R"(","kind":"markdown-)" + id +
                R"(","order":1,"parent":null,"title":"Notes"}])");
}

TEST(AddPage, OrderIsOneAfterTheLargest) {
  struct Case {
    const char* pages;
    const char* order;
  } cases[] = {
      {R"({})", "1"},
      {R"({"aaaaaaaa": {"order": 1.5}, "bbbbbbbb": {"order": 1}})", "2.5"},
      {R"({"aaaaaaaa": {"order": 3.0}, "bbbbbbbb": {"order": 1}})", "4"},
      {R"({"aaaaaaaa": {"order": -5}})", "-4"},
      // Only listed pages count.
      {R"({"aaaaaaaa": {"order": "9"}, "AAAAAAAA": {"order": 50}})", "1"},
      // 2^53 + 1 is no double: the next order is 2^53 again, an integer on
      // every replica.
      {R"({"aaaaaaaa": {"order": 9007199254740992}})", "9007199254740992"},
      {R"({"aaaaaaaa": {"order": 9007199254740994}})", "9007199254740996.0"},
      {R"({"aaaaaaaa": {"order": 1e20}})", "1e+20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pages);
    Surface s("html");
    seed_pages(s, c.pages);
    auto b = s.edit(R"([{"op":"add_page","title":"T","by":"b"}])");
    ASSERT_FALSE(b.error) << *b.error;
    EXPECT_EQ(W(*b.results.at(0).find("order")), c.order);
    // The record is read back from the map as well, so the answered order and the stored one
    // cannot drift apart.
    const json::Value stored = *s.map("pages").find(*b.results.at(0).find_string("id"));
    EXPECT_EQ(W(*stored.find("order")), c.order);
  }
}

// The long title is 150 two-byte characters, so the cut at 80 characters leaves 160 bytes. Cutting
// by bytes would keep only 40 of them.
TEST(AddPage, TitleIsCollapsedAndCut) {
  Surface s("html");
  std::string long_title;
  for (int i = 0; i < 150; ++i) long_title += "\xC3\xA9";
  auto b = s.edit(R"([{"op":"add_page","title":"   ","by":"b"},{"op":"add_page","title":" two\n\twords ","by":"b"},
                      {"op":"add_page","title":")" +
                  long_title + R"(","by":"b"}])");
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_EQ(*b.results[0].find_string("title"), "Untitled page");
  EXPECT_EQ(*b.results[1].find_string("title"), "two words");
  EXPECT_EQ(*b.results[2].find_string("title"), long_title.substr(0, 160));
  // Each operation in a batch sees the pages added by those before it, hence 3 for the third page
  // on an empty surface.
  EXPECT_EQ(W(*b.results[2].find("order")), "3");
}

TEST(AddPage, NestsOnlyUnderATopLevelPage) {
  Surface s("markdown");
  seed_pages(s, R"({"aaaaaaaa": {"order": 1}, "bbbbbbbb": {"order": 2, "parent": "aaaaaaaa"},
                    "cccccccc": {"order": 3, "parent": "bbbbbbbb"}})");
  const std::string before = W(s.map("pages"));
  // One parent is nested, one does not exist, and one is the empty string, which counts as a
  // parent that was named and not found. Only null, further down, means no parent.
  for (const char* parent : {"bbbbbbbb", "zzzzzzzz", ""}) {
    auto b = s.edit(std::string(R"([{"op":"add_page","title":"T","by":"b","parent":")") + parent + "\"}]");
    EXPECT_EQ(b.error, "op 0: no top-level page '" + std::string(parent) + "' to nest under (one level only)");
    EXPECT_FALSE(b.committed.changed);
  }
  EXPECT_EQ(W(s.map("pages")), before);

  // C is listed as top-level (its parent is nested), so it takes children.
  auto b = s.edit(R"([{"op":"add_page","title":"T","by":"b","parent":"cccccccc"},
                      {"op":"add_page","title":"U","by":"b","parent":null}])");
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_EQ(*b.results[0].find_string("parent"), "cccccccc");
  EXPECT_EQ(W(*b.results[0].find("order")), "4");
  // A null parent leaves the member out of the answer instead of storing null.
  EXPECT_EQ(b.results[1].find("parent"), nullptr);
  EXPECT_EQ(W(*b.results[1].find("order")), "5");
}

// add_page checks its parent with a few lookups rather than the whole list:
// across parent chains, cycles, self-parents, broken parents and entries
// that are not listed, it nests exactly under the pages the list shows as
// top-level.
TEST(AddPage, NestsUnderExactlyThePagesListedAsTopLevel) {
  // BBBBBBBB is stored in one map but is no valid page id, and zzzzzzzz is stored in none, so both
  // must be refused throughout. In the third map aaaaaaaa names itself and so counts as top-level,
  // which lets bbbbbbbb nest under it.
  const char* maps[] = {
      R"({"aaaaaaaa": {}, "bbbbbbbb": {"parent": "aaaaaaaa"}, "cccccccc": {"parent": "bbbbbbbb"},
          "dddddddd": {"parent": "cccccccc"}})",
      R"({"aaaaaaaa": {"parent": "bbbbbbbb"}, "bbbbbbbb": {"parent": "aaaaaaaa"}})",
      R"({"aaaaaaaa": {"parent": "aaaaaaaa"}, "bbbbbbbb": {"parent": "aaaaaaaa"}})",
      R"({"aaaaaaaa": {"parent": "zzzzzzzz"}, "bbbbbbbb": {"parent": "aaaaaaaa"}, "cccccccc": {"parent": 5}})",
      R"({"aaaaaaaa": {"parent": "BBBBBBBB"}, "BBBBBBBB": {}, "bbbbbbbb": "text", "cccccccc": {"parent": "bbbbbbbb"},
          "dddddddd": {"parent": "cccccccc"}, "eeeeeeee": {"parent": "dddddddd"}})",
      R"({"aaaaaaaa": {"parent": "bbbbbbbb"}, "bbbbbbbb": {"parent": "cccccccc"}, "cccccccc": {"parent": "aaaaaaaa"}})",
  };
  const char* candidates[] = {"aaaaaaaa", "bbbbbbbb", "cccccccc", "dddddddd", "eeeeeeee", "BBBBBBBB", "zzzzzzzz"};
  for (const char* map : maps) {
    SCOPED_TRACE(map);
    Surface s("html");
    seed_pages(s, map);
    // The ids are copied out and the read transaction ends with the block, before the edits below
    // change the document.
    std::vector<std::string> top;
    {
      auto txn = s.doc.read_txn();
      for (const json::Value& page : read_page_list(txn, "html"))
        if (page.find("parent")->is_null()) top.push_back(*page.find_string("id"));
    }
    // Accepted edits add pages to this same surface. The list taken beforehand stays valid because
    // a new page gets its own id and leaves the seeded records as they were.
    for (const char* parent : candidates) {
      auto b = s.edit(std::string(R"([{"op":"add_page","title":"T","by":"b","parent":")") + parent + "\"}]");
      const bool listed_top = std::find(top.begin(), top.end(), parent) != top.end();
      // Comparing the two booleans catches both mistakes: nesting under a page that is not
      // top-level, and refusing one that is.
      EXPECT_EQ(!b.error, listed_top) << parent;
    }
  }
}

TEST(PagesView, OnlyOnTheMainPagesAndEmptyWithoutARoot) {
  ycrdt::Doc doc(test::client(1));
  for (const char* kind : {"html", "markdown"}) EXPECT_EQ(W(*read_view(doc, kind, std::nullopt, "pages", J("{}"))), "[]");
  // Reading the view must not create the "pages" root as a side effect, so the document still has
  // no roots after both reads.
  EXPECT_TRUE(doc.root_names().empty());
  Surface s("html");
  seed_pages(s, R"({"k3j5x9a2": {"title": "Plan", "order": 1, "created": 5, "by": "ann", "icon": "P"}})");
  EXPECT_EQ(W(*read_view(s.doc, "html", std::nullopt, "pages", J("{}"))),
            R"([{"by":"ann","created":5,"icon":"P","id":"k3j5x9a2","kind":"html-k3j5x9a2","order":1,)"
            R"("parent":null,"title":"Plan"}])");
}

}  // namespace
}  // namespace qm::surfaces
