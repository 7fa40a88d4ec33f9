// Root naming by kind and the root accessors.
#include "qm/surfaces/roots.hpp"
#include "test_util.hpp"

namespace qm::surfaces {
namespace {

using test::J;
using test::W;

// The post is used only for "composer", where it becomes part of the root name. A page such as
// html-ab12cd34 uses the plain "html" root, so the id never appears in the root name, and "readme"
// shares the "markdown" root name.
TEST(TextRootForKind, Names) {
  struct Case {
    const char* kind;
    std::optional<std::string> post;
    const char* root;
  } cases[] = {
      {"html", std::nullopt, "html"},
      {"html-ab12cd34", std::nullopt, "html"},
      {"markdown", std::nullopt, "markdown"},
      {"markdown-0000zzzz", std::nullopt, "markdown"},
      {"readme", std::nullopt, "markdown"},
      {"composer", "p-1", "post:p-1"},
      // The open post does not matter on a text kind.
      {"html", "p-1", "html"},
  };
  for (const auto& c : cases) {
    auto r = text_root_for_kind(c.kind, c.post, "read text");
    ASSERT_TRUE(r) << c.kind;
    EXPECT_EQ(*r, c.root);
  }
}

// A text prefix is not enough: html-AB12CD34 has an upper-case id and markdown-abc a short one, so
// both fall through to the general "structured data" wording, as does the empty kind. The action
// passed as third argument is repeated in the message, so callers should pass a verb phrase that
// reads well after "cannot".
TEST(TextRootForKind, WhatEachOtherKindHolds) {
  struct Case {
    const char* kind;
    const char* holds;
  } cases[] = {
      {"kanban", "cards and columns"},     {"board", "elements under 'elements'"},
      {"sheet", "structured data"},        {"db", "structured data"},
      {"html-AB12CD34", "structured data"}, {"markdown-abc", "structured data"},
      {"", "structured data"},
  };
  for (const auto& c : cases) {
    auto r = text_root_for_kind(c.kind, std::nullopt, "insert text");
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().message,
              "cannot insert text on the '" + std::string(c.kind) + "' document: it holds " + c.holds +
                  ", not text. Only the 'markdown', 'html' documents (and their html-<id> and markdown-<id> "
                  "pages) are text \xE2\x80\x94 open one of those, or use the API for this kind.");
  }
  // Composer does hold text, so it gets its own message, which names the missing post as the cause
  // and the calls that open one.
  auto composer = text_root_for_kind("composer", std::nullopt, "save a version");
  ASSERT_FALSE(composer);
  EXPECT_EQ(composer.error().message,
            "cannot save a version on the 'composer' document until a post is open: it holds one text per post, "
            "so a write with no post named has no destination. Call open_post(<id>) or add_post(...) first.");
}

// The value is written with z first and read back with its keys sorted, while 1 and 2.0 keep their
// separate number forms through the document.
TEST(Roots, MapEntriesKeepIntegerAndRealCharacter) {
  ycrdt::Doc doc(test::client(3));
  {
    // Nothing calls commit here; the reads below rely on the transaction taking effect when it
    // leaves this scope.
    auto txn = doc.write_txn();
    auto map = get_root_map(txn, "state");
    ASSERT_TRUE(map);
    insert_json(txn, *map, "v", J(R"({"z":[1,{"a":true}],"i":1,"r":2.0,"big":9007199254740993})"));
    insert_json(txn, *map, "gone", J("1"));
    remove_map_key(txn, *map, "gone");
    // Removing a key that was never set is allowed and does nothing, so callers need not look
    // first.
    remove_map_key(txn, *map, "never");
  }
  auto txn = doc.read_txn();
  auto map = find_root_map(txn, "state");
  ASSERT_TRUE(map);
  auto v = read_map_value(txn, *map, "v");
  ASSERT_TRUE(v);
  // 9007199254740993 is no double: stored as 2^53, which reads as an integer.
  EXPECT_EQ(W(*v), R"({"big":9007199254740992,"i":1,"r":2.0,"z":[1,{"a":true}]})");
  EXPECT_FALSE(read_map_value(txn, *map, "gone"));
  EXPECT_EQ(read_root_map(txn, "state").size(), 1u);
}

// All the readers answer with an empty value for a missing root, so a caller cannot tell an absent
// root from an empty one this way; find_root_map can. The last check makes sure that none of them
// created the root it looked for.
TEST(Roots, AbsentRootsReadEmptyAndStayAbsent) {
  ycrdt::Doc doc(test::client(3));
  auto txn = doc.read_txn();
  EXPECT_TRUE(read_root_map(txn, "cards").empty());
  EXPECT_EQ(W(root_map_object(txn, "cards")), "{}");
  EXPECT_EQ(read_root_text(txn, "markdown"), "");
  EXPECT_FALSE(find_root_map(txn, "cards"));
  EXPECT_TRUE(doc.root_names().empty());
}

TEST(Roots, OpeningARootWritesNothing) {
  ycrdt::Doc doc(test::client(3));
  auto txn = doc.write_txn();
  ASSERT_TRUE(get_root_map(txn, "rows"));
  ASSERT_TRUE(open_text_root(txn, "markdown", std::nullopt, "append text"));
  // Both opens succeed, yet the commit reports no change and the state vector stays empty. Code
  // may therefore open a root first and refuse the command afterwards without leaving anything for
  // peers to receive.
  EXPECT_FALSE(txn.commit().changed);
  EXPECT_TRUE(doc.state_vector().empty());
}

// The first open settles a root's type. Here "markdown" is opened as a map and "html" as a text,
// and the opposite open then fails in each direction. The first message names the root 'markdown'
// although the kind asked for was "readme".
TEST(Roots, ARootOfAnotherTypeIsNotWrittenInto) {
  ycrdt::Doc doc(test::client(3));
  {
    auto txn = doc.write_txn();
    ASSERT_TRUE(get_root_map(txn, "markdown"));
    auto text = open_text_root(txn, "readme", std::nullopt, "append text");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "the 'markdown' root of this document is not a text");
    ASSERT_TRUE(get_or_create_text_root(txn, "html"));
    auto map = get_root_map(txn, "html");
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().message, "the 'html' root of this document is not a map");
  }
  // Readers just see nothing of the wrong shape.
  auto txn = doc.read_txn();
  EXPECT_EQ(read_root_text(txn, "markdown"), "");
  EXPECT_TRUE(read_root_map(txn, "html").empty());
}

// A record read as JSON, changed and written back keeps what JSON cannot
// carry in every member it did not change: a peer's bigint, bytes, an
// undefined, a whole real, the members' order.
TEST(Roots, ARewriteKeepsTheMembersItLeavesAsStored) {
  using ycrdt::Any;
  // A double would round this to 2^60, so a rewrite that passed the number through one would lose
  // the final 1 and fail the comparison.
  const Any big(std::int64_t(1152921504606846977));  // 2^60 + 1, beyond a double
  ycrdt::Doc doc(test::client(3));
  {
    auto txn = doc.write_txn();
    auto map = get_root_map(txn, "posts");
    map->set(txn, "p", Any(ycrdt::AnyObject{{"big", big},
                                            {"small", Any::bigint(5)},
                                            {"nested", Any(ycrdt::AnyObject{{"one", Any::bigint(1)}})},
                                            {"bytes", Any(ycrdt::Binary{1, 255})},
                                            {"undef", Any()},
                                            {"whole", Any(3.0)},
                                            {"status", Any("draft")},
                                            {"drop", Any(1)}}));
    map->set(txn, "plain", Any("text"));
  }
  auto txn = doc.write_txn();
  auto map = get_root_map(txn, "posts");
  json::Value record = *read_map_value(txn, *map, "p");
  // The JSON reading hides the stored types: bigint 5 looks like a plain 5, the bytes like an
  // array, and undefined like null. Writing this text back as it stands would lose them.
  EXPECT_EQ(W(record),
            R"({"big":1152921504606846977,"bytes":[1,255],"drop":1,"nested":{"one":1},"small":5,"status":"draft",)"
            R"("undef":null,"whole":3.0})");
  record.set("status", json::Value("sent"));
  // 3 in place of 3.0 counts as a change, since integer and real are kept apart, so the stored
  // real has to become an integer.
  record.set("whole", J("3"));
  record.set("at", J("1797463484836"));
  record.as_object()->erase("drop");
  rewrite_record(txn, *map, "p", *record.as_object());
  // Members left alone keep their stored value and place, the erased "drop" is gone, and the new
  // "at" comes last. "small" must still be a bigint even though its JSON reading is just 5.
  const Any want(ycrdt::AnyObject{{"big", big},
                                  {"small", Any::bigint(5)},
                                  {"nested", Any(ycrdt::AnyObject{{"one", Any::bigint(1)}})},
                                  {"bytes", Any(ycrdt::Binary{1, 255})},
                                  {"undef", Any()},
                                  {"whole", Any(3)},
                                  {"status", Any("sent")},
                                  {"at", Any(std::int64_t(1797463484836))}});
  EXPECT_EQ(map->get(txn, "p")->any, want);
  // No object stored: written as insert_json writes it.
  rewrite_record(txn, *map, "plain", *J(R"({"n":9007199254740995})").as_object());
  // 9007199254740995 lies halfway between two doubles and rounds to the even one, ...996, which is
  // stored as a real because it is above 2^53.
  EXPECT_EQ(map->get(txn, "plain")->any, Any(ycrdt::AnyObject{{"n", Any(9007199254740996.0)}}));
}

}  // namespace
}  // namespace qm::surfaces
