// Applying the text, sheet, database and app-state operations.
#include "surface_fixture.hpp"

namespace qm::surfaces {
namespace {

using test::Surface;
using test::W;

using test::grin;

// The caret counts UTF-16 units, not bytes or characters: "hé" is 3 bytes of UTF-8 but 2 units, so
// the caret is 2. The emoji is a surrogate pair and takes it to 4, where a count of characters
// would give 3.
TEST(ApplyText, AppendCreatesTheRootAndMovesTheCaretInUtf16Units) {
  Surface s("markdown");
  auto b = s.edit(R"([{"op":"append","text":"h\u00e9"}])");
  ASSERT_FALSE(b.error) << *b.error;
  // An append has no value to report, yet it still takes a place in the results, as null.
  EXPECT_EQ(W(json::Value(b.results)), "[null]");
  EXPECT_EQ(b.caret, 2u);
  b = s.edit(R"([{"op":"append","text":")" + grin + R"("}])");
  EXPECT_EQ(b.caret, 4u);
  EXPECT_EQ(s.text("markdown"), "h\xC3\xA9" + grin);
}

// An insert takes its index in characters and leaves its caret in UTF-16 units, so the applier has
// to convert one into the other. The emoji makes the two differ for each position after it.
TEST(ApplyText, InsertCountsCharactersAndWritesAtUtf16Offsets) {
  Surface s("html-ab12cd34");
  s.edit(R"([{"op":"append","text":"a)" + grin + R"(b"}])");
  // Index 2 (after the emoji) is UTF-16 offset 3.
  auto b = s.edit(R"([{"op":"insert","index":2,"text":"X"}])");
  ASSERT_FALSE(b.error) << *b.error;
  // The insert starts at offset 3 and "X" is one unit long, so the caret stands at 4, just behind
  // the new text.
  EXPECT_EQ(b.caret, 4u);
  EXPECT_EQ(s.text("html"), "a" + grin + "Xb");
  b = s.edit(R"([{"op":"insert","index":4,"text":"!"}])");  // at the end
  EXPECT_FALSE(b.error);
  EXPECT_EQ(s.text("html"), "a" + grin + "Xb!");
  // The text now has 5 characters but 6 UTF-16 units. Index 6 therefore tells the two limits
  // apart: a bound taken in units would let it through, the bound in characters refuses it.
  b = s.edit(R"([{"op":"insert","index":6,"text":"?"}])");
  EXPECT_EQ(b.error, "op 0: insert at 6 is past the end of the text (5)");
  // The caret is the start plus the length of the inserted text in units: 0 + 2 for the emoji.
  b = s.edit(R"([{"op":"insert","index":0,"text":")" + grin + R"("}])");
  EXPECT_EQ(b.caret, 2u);
  EXPECT_EQ(s.text("html"), grin + "a" + grin + "Xb!");
}

// A text nobody has written yet counts as one of length 0. Index 0 is then both the start and the
// end and is accepted, while index 1 is already past the end.
TEST(ApplyText, InsertIntoAnEmptyText) {
  Surface s("readme");
  EXPECT_EQ(s.edit(R"([{"op":"insert","index":1,"text":"x"}])").error,
            "op 0: insert at 1 is past the end of the text (0)");
  auto b = s.edit(R"([{"op":"insert","index":0,"text":"x"}])");
  EXPECT_FALSE(b.error);
  EXPECT_EQ(s.text("markdown"), "x");
}

TEST(ApplyText, ReplaceChangesTheFirstOccurrenceOnly) {
  Surface s("markdown");
  s.edit(R"([{"op":"append","text":")" + grin + R"( cat, cat, cat"}])");
  auto b = s.edit(R"([{"op":"replace","old":"cat","new":"dog)" + grin + R"("}])");
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_EQ(s.text("markdown"), grin + " dog" + grin + ", cat, cat");
  // The caret of a replace stands behind the new text, whose length is 3 units for "dog" and 2 for
  // the emoji.
  EXPECT_EQ(b.caret, 3u + 5u);  // start 3 (emoji + space), then "dog" + emoji
  // With an empty replacement nothing is added to the start, so the caret is the start itself: 2
  // (emoji) + 1 (space) + 3 ("dog") + 2 (emoji) = 8.
  b = s.edit(R"([{"op":"replace","old":", cat","new":""}])");
  EXPECT_EQ(b.caret, 8u);  // the start of the removed text
  EXPECT_EQ(s.text("markdown"), grin + " dog" + grin + ", cat");
}

// The text is searched item by item, never built whole: a match that spans
// several items (inserts split the text into runs), one that starts in a
// run shorter than the searched text, and the first of two where the
// earlier one spans runs.
TEST(ApplyText, ReplaceFindsTextAcrossTheItemsOfTheDocument) {
  // Insert indexes are in characters and the caret in UTF-16 units, which matters in the third
  // case. Index 12 lies behind the emoji, so the text becomes "hello world", the emoji, "cab". The
  // match starts at unit 11 + 2 = 13, and the one-unit "_" puts the caret at 14.
  struct Case {
    const char* ops;  // splitting the text "hello world" + grin + "ab" into runs
    std::string old_text;
    std::string want;
    std::uint32_t caret;
  } cases[] = {
      {R"({"op":"insert","index":5,"text":"X"})", "loX wo", "hel_rld" + grin + "ab", 4},
      {R"({"op":"insert","index":1,"text":"1"},{"op":"insert","index":3,"text":"2"})", "h1e2llo", "_ world" + grin + "ab", 1},
      {R"({"op":"insert","index":12,"text":"c"})", "cab", "hello world" + grin + "_", 14},
      {R"({"op":"insert","index":11,"text":"Q"})", "dQ" + grin, "hello worl_ab", 11},
      {R"({"op":"insert","index":2,"text":"l"},{"op":"insert","index":3,"text":"o"})", "lo", "he_llo world" + grin + "ab", 3},
  };
  // A new surface for each case keeps the runs made by one case out of the next. The inserts go in
  // after the append, in an edit of their own, and cut into the text that is already there.
  for (const Case& c : cases) {
    Surface s("markdown");
    s.edit(R"([{"op":"append","text":"hello world)" + grin + R"(ab"}])");
    s.edit(std::string("[") + c.ops + "]");
    auto b = s.edit(R"([{"op":"replace","old":")" + c.old_text + R"(","new":"_"}])");
    ASSERT_FALSE(b.error) << c.old_text << ": " << *b.error;
    EXPECT_EQ(s.text("markdown"), c.want) << c.old_text;
    EXPECT_EQ(b.caret, c.caret) << c.old_text;
  }
}

// The message quotes the client's text, so its length is bounded: of the 70 letters 60 are shown,
// with no mark for the cut. Text that holds an apostrophe is put in double quotes instead of
// single ones.
TEST(ApplyText, ReplaceOfAbsentTextQuotesItsFirst60Characters) {
  Surface s("markdown");
  s.edit(R"([{"op":"append","text":"abc"}])");
  const std::string old(70, 'z');
  auto b = s.edit(R"([{"op":"replace","old":")" + old + R"(","new":"x"}])");
  EXPECT_EQ(b.error, "op 0: text to replace is not in the document: '" + std::string(60, 'z') + "'");
  b = s.edit(R"([{"op":"replace","old":"it's","new":"x"}])");
  EXPECT_EQ(b.error, "op 0: text to replace is not in the document: \"it's\"");
  EXPECT_EQ(s.text("markdown"), "abc");
}

// Each text operation overwrites the caret of the one before. The append leaves 11 and the insert
// 3; then "world" is found at 9 in ">> hello world", and its five-letter replacement gives 9 + 5 =
// 14.
TEST(ApplyText, CaretIsTheLastTextOperations) {
  Surface s("markdown");
  auto b = s.edit(R"([{"op":"append","text":"hello world"},{"op":"insert","index":0,"text":">> "},
                      {"op":"replace","old":"world","new":"there"}])");
  ASSERT_FALSE(b.error);
  EXPECT_EQ(s.text("markdown"), ">> hello there");
  EXPECT_EQ(b.caret, 14u);
  EXPECT_EQ(b.results.size(), 3u);
}

// A batch is not rolled back when an operation fails. What came before it is committed, so the
// caller must look at the committed change even when there is an error; the results are dropped,
// including those of operations that did succeed. The number in the message is the zero-based
// place in the batch.
TEST(ApplyText, AFailingOperationKeepsWhatEarlierOnesWrote) {
  Surface s("markdown");
  auto b = s.edit(R"([{"op":"append","text":"kept"},{"op":"replace","old":"absent","new":"x"}])");
  EXPECT_EQ(b.error, "op 1: text to replace is not in the document: 'absent'");
  EXPECT_TRUE(b.results.empty());
  EXPECT_TRUE(b.committed.changed);
  EXPECT_EQ(s.text("markdown"), "kept");
}

// The composer keeps one text root per post, named "post:" and the post's id, so a text operation
// needs an open post to find its target. The refused append must not leave such a root behind.
TEST(ApplyText, ComposerWritesTheOpenPost) {
  Surface s("composer");
  auto b = s.edit(R"([{"op":"append","text":"x"}])");
  EXPECT_EQ(b.error,
            "op 0: cannot append text on the 'composer' document until a post is open: it holds one text per post, "
            "so a write with no post named has no destination. Call open_post(<id>) or add_post(...) first.");
  EXPECT_FALSE(s.doc.root("post:p1"));
  s.open_post = "p1";
  // Both operations go to the same open post, the insert working on what the append has just
  // written.
  b = s.edit(R"([{"op":"append","text":"draft"},{"op":"insert","index":0,"text":"my "}])");
  ASSERT_FALSE(b.error);
  EXPECT_EQ(s.text("post:p1"), "my draft");
}

TEST(ApplyText, KindsWithoutTextAreRefusedWithTheVerb) {
  // The reader refuses these first; the applier still answers with the
  // root-naming text when handed one.
  ycrdt::Doc doc(test::client(1));
  std::optional<std::string> none;
  EditContext ctx;
  // The context holds a pointer, so `none` has to outlive it. Pointing at an empty optional says
  // that no post is open.
  ctx.open_post = &none;
  ctx.kind = "kanban";
  auto txn = doc.write_txn();
  auto r = apply_edit_op(txn, ctx, EditOp(Replace{"a", "b"}));
  ASSERT_FALSE(r);
  // The message has no "op 0: " in front, as the applier sees one operation and does not know its
  // place in a batch.
  EXPECT_EQ(r.error().message,
            "cannot replace text on the 'kanban' document: it holds cards and columns, not text. Only the "
            "'markdown', 'html' documents (and their html-<id> and markdown-<id> pages) are text \xE2\x80\x94 open "
            "one of those, or use the API for this kind.");
  // A refused operation leaves the caret unset, so no position is reported for a text that does
  // not exist.
  EXPECT_FALSE(ctx.caret);
}

// A state vector tells how many structs of each client are known, and a deletion adds none.
// Whether a batch changed anything can therefore not be judged by comparing state vectors: this
// edit would look like no change and its update would be lost to peers.
TEST(ApplyText, DeletionsAloneStillMakeAnUpdate) {
  Surface s("markdown");
  s.edit(R"([{"op":"append","text":"abc"}])");
  const auto before = s.doc.state_vector();
  auto b = s.edit(R"([{"op":"replace","old":"b","new":""}])");
  EXPECT_EQ(s.doc.state_vector(), before);  // no new struct...
  EXPECT_TRUE(b.committed.changed);         // ...but a change, with its delete set
  ycrdt::Doc peer(test::client(9));
  // The empty state vector asks for the whole document. That the peer reads "ac" shows the
  // deletion travels in the update.
  ASSERT_TRUE(peer.apply_update(s.doc.encode_state_as_update(ycrdt::StateVector{})).ok());
  {
    auto t = peer.read_txn();
    EXPECT_EQ(read_root_text(t, "markdown"), "ac");
  }
}

// A null means two things here: in "rows" it is stored as a value, in "cells" it removes the cell.
// The result counts the cells alone, 3 of the 6 entries sent.
TEST(ApplySheet, WritesRowsAndColsAndRemovesNullCells) {
  Surface s("sheet");
  auto b = s.edit(R"([{"op":"put_sheet","rows":{"1":{"h":20},"2":null},"cols":{"A":{"w":3.5}},
                      "cells":{"A1":1712345678901,"B1":"x","C1":2.0}}])");
  ASSERT_FALSE(b.error);
  EXPECT_EQ(W(json::Value(b.results)), "[3]");
  EXPECT_EQ(W(s.map("rows")), R"({"1":{"h":20},"2":null})");
  EXPECT_EQ(W(s.map("cols")), R"({"A":{"w":3.5}})");
  EXPECT_EQ(W(s.map("cells")), R"({"A1":1712345678901,"B1":"x","C1":2.0})");
  b = s.edit(R"([{"op":"put_sheet","cells":{"B1":null,"Z9":null}}])");
  // The null for the absent "Z9" counts too, so the number is that of the entries handled and not
  // of the cells removed.
  EXPECT_EQ(W(json::Value(b.results)), "[2]");
  EXPECT_TRUE(b.committed.changed);
  EXPECT_EQ(W(s.map("cells")), R"({"A1":1712345678901,"C1":2.0})");
  // An operation without any of its three maps is valid, counts 0 and leaves the document
  // unchanged.
  b = s.edit(R"([{"op":"put_sheet"}])");
  EXPECT_EQ(W(json::Value(b.results)), "[0]");
  EXPECT_FALSE(b.committed.changed);
}

// Rows are keyed "database|row", and a new row gets an empty body under the same key in "bodies".
// The count of 2 is one database and one row; the body made along with the row is not counted.
TEST(ApplyDatabase, RowsCarryBodies) {
  Surface s("db");
  auto b = s.edit(R"([{"op":"put_database","writes":{"dbs":{"d":{"title":"Tasks"}},"rows":{"d|1":{"n":1}}}}])");
  ASSERT_FALSE(b.error);
  EXPECT_EQ(W(json::Value(b.results)), "[2]");
  EXPECT_EQ(W(s.map("bodies")), R"({"d|1":""})");
  // A body written, then the row written again: the body stays.
  b = s.edit(R"([{"op":"put_row_body","db":"d","row":"1","text":"notes"},
                 {"op":"put_database","writes":{"rows":{"d|1":{"n":2}}}}])");
  ASSERT_FALSE(b.error) << *b.error;
  // The two numbers differ in kind: 5 is the length of the body "notes", 1 is the count of entries
  // written by put_database.
  EXPECT_EQ(W(json::Value(b.results)), "[5,1]");
  EXPECT_EQ(W(s.map("bodies")), R"({"d|1":"notes"})");
  EXPECT_EQ(W(s.map("rows")), R"({"d|1":{"n":2}})");
  // Null removes the row and its body; a null for an absent key still counts.
  b = s.edit(R"([{"op":"put_database","writes":{"rows":{"d|1":null,"d|404":null},"views":{}}}])");
  EXPECT_EQ(W(json::Value(b.results)), "[2]");
  EXPECT_TRUE(b.committed.changed);
  EXPECT_EQ(W(s.map("rows")), "{}");
  EXPECT_EQ(W(s.map("bodies")), "{}");
  EXPECT_EQ(W(s.map("dbs")), R"({"d":{"title":"Tasks"}})");
}

// The row is looked up before the body is touched, so a body never appears without its row through
// this operation.
TEST(ApplyRowBody, RowMustExist) {
  Surface s("db");
  auto b = s.edit(R"([{"op":"put_row_body","db":"d'b","row":"r1","text":"x"}])");
  EXPECT_EQ(b.error, "op 0: no row 'r1' in database \"d'b\". Nothing was written.");
  EXPECT_FALSE(b.committed.changed);
}

// The result is the body's whole length in characters after the write, not the length of the text
// sent: 3 for "ab" and the emoji, then 4 once "c" is appended.
TEST(ApplyRowBody, AppendSameTextAndLimits) {
  Surface s("db");
  s.edit(R"([{"op":"put_database","writes":{"rows":{"d|r":{}}}}])");
  auto b = s.edit(R"([{"op":"put_row_body","db":"d","row":"r","text":"ab)" + grin + R"("}])");
  EXPECT_EQ(W(json::Value(b.results)), "[3]");
  b = s.edit(R"([{"op":"put_row_body","db":"d","row":"r","text":"c","append":true}])");
  EXPECT_EQ(W(json::Value(b.results)), "[4]");
  EXPECT_EQ(W(s.map("bodies")), "{\"d|r\":\"ab" + grin + "c\"}");
  // The same text again writes nothing.
  b = s.edit(R"([{"op":"put_row_body","db":"d","row":"r","text":"ab)" + grin + R"(c"}])");
  EXPECT_EQ(W(json::Value(b.results)), "[4]");
  EXPECT_FALSE(b.committed.changed);

  // The body has 4 characters, so this append lands exactly on the limit, which is still accepted.
  // In UTF-16 units it would be 200001 because of the emoji, so the limit must be counted in
  // characters. One more letter is refused.
  const std::string full(200000 - 4, 'x');
  b = s.edit(R"([{"op":"put_row_body","db":"d","row":"r","append":true,"text":")" + full + R"("}])");
  EXPECT_EQ(W(json::Value(b.results)), "[200000]");
  b = s.edit(R"([{"op":"put_row_body","db":"d","row":"r","append":true,"text":"y"}])");
  EXPECT_EQ(b.error, "op 0: a row page holds at most 200000 characters. Nothing was written.");
  EXPECT_FALSE(b.committed.changed);
}

TEST(ApplyRowBody, EmptyTextOnARowWithoutBodyCreatesOne) {
  Surface s("db");
  // A row written by another client without a body.
  {
    auto txn = s.doc.write_txn();
    auto rows = get_root_map(txn, "rows");
    // Writing the map directly leaves out the body that put_database would have made. The
    // enclosing block ends the transaction before the edit below.
    insert_json(txn, *rows, "d|r", test::J("{}"));
  }
  auto b = s.edit(R"([{"op":"put_row_body","db":"d","row":"r","text":""}])");
  EXPECT_EQ(W(json::Value(b.results)), "[0]");
  // The length stays 0, yet this is a change: a missing body and an empty one are different
  // states, so the shortcut for an unchanged text must not apply.
  EXPECT_TRUE(b.committed.changed);
  EXPECT_EQ(W(s.map("bodies")), R"({"d|r":""})");
}

// The body's items after an edit: (clock, length, deleted) of each struct.
std::vector<std::tuple<std::uint64_t, std::uint32_t, bool>> body_items(const Surface& s, std::string_view key) {
  std::vector<std::tuple<std::uint64_t, std::uint32_t, bool>> out;
  auto txn = s.doc.read_txn();
  auto bodies = find_root_map(txn, "bodies");
  // Both the root and the key must exist, since neither result is checked before use.
  auto text = map_nested_text(txn, *bodies, key);
  // Deleted items are visited as well, which the checks below rely on to see what an edit removed.
  text->for_each_item(txn, [&](const ycrdt::ItemView& v) { out.emplace_back(v.id.clock, v.length, v.deleted); });
  return out;
}

// A rewrite must keep the common start and end of the old and new text and touch just the middle.
// Replacing the whole body would give the same string but would delete characters that other
// clients may be editing around.
TEST(ApplyRowBody, RewritesWithOneMinimalEdit) {
  Surface s("db");
  s.edit(R"([{"op":"put_database","writes":{"rows":{"d|a":{},"d|b":{},"d|c":{}}}}])");
  s.edit(R"([{"op":"put_row_body","db":"d","row":"a","text":"aaa"},
             {"op":"put_row_body","db":"d","row":"b","text":"abcdefg"},
             {"op":"put_row_body","db":"d","row":"c","text":"x)" + grin + R"(y"}])");
  s.edit(R"([{"op":"put_row_body","db":"d","row":"a","text":"aa"},
             {"op":"put_row_body","db":"d","row":"b","text":"abcXefg"},
             {"op":"put_row_body","db":"d","row":"c","text":"x)" + grin + R"(z"}])");
  EXPECT_EQ(W(s.map("bodies")), "{\"d|a\":\"aa\",\"d|b\":\"abcXefg\",\"d|c\":\"x" + grin + "z\"}");
  // "aaa" -> "aa": only the last character removed.
  auto a = body_items(s, "d|a");
  std::uint32_t deleted = 0;
  // Lengths are summed because one item can cover several characters.
  for (auto& [clock, len, del] : a)
    if (del) deleted += len;
  EXPECT_EQ(deleted, 1u);
  EXPECT_FALSE(std::get<2>(a.front()));
  // "abcdefg" -> "abcXefg": one unit removed at offset 3, one inserted there.
  auto shape = [](const auto& items) {
    std::vector<std::pair<std::uint32_t, bool>> out;
    for (auto& [clock, len, del] : items) out.emplace_back(len, del);
    return out;
  };
  auto b = body_items(s, "d|b");
  using Shape = std::vector<std::pair<std::uint32_t, bool>>;
  // In order: "abc" kept, "d" deleted, "X" new, "efg" kept.
  EXPECT_EQ(shape(b), (Shape{{3, false}, {1, true}, {1, false}, {3, false}}));
  // The deleted unit's clock follows directly on "abc", so both are still parts of the item first
  // written and "abc" was not inserted anew.
  EXPECT_EQ(std::get<0>(b[1]), std::get<0>(b[0]) + 3);
  // After a surrogate pair: the edit starts at UTF-16 offset 3.
  auto c = body_items(s, "d|c");
  // The letter and the emoji, 1 + 2 units, stay together as one kept item, so the edit did not cut
  // into the surrogate pair.
  EXPECT_EQ(shape(c), (Shape{{3, false}, {1, true}, {1, false}}));
  EXPECT_EQ(std::get<0>(c[1]), std::get<0>(c[0]) + 3);
}

// The limit is on the value's JSON text and is inclusive: 4094 letters and two quotes are exactly
// 4096 bytes and fit, one letter more does not.
TEST(ApplyAppState, SizeLimitAndDeletes) {
  Surface s("html");
  // json_text of a string of n ASCII letters is n + 2 bytes.
  const std::string fits(4094, 'v');
  auto b = s.edit(R"([{"op":"set_app_state","key":"big","value":")" + fits + R"("}])");
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_EQ(W(json::Value(b.results)), "[null]");
  b = s.edit(R"([{"op":"set_app_state","key":"big2","value":")" + fits + R"(v"}])");
  EXPECT_EQ(b.error, "op 0: the value for 'big2' is over 4096 bytes of JSON");
  // Escapes count as written: \u00e9 is six bytes.
  std::string accents;
  // 683 letters at 6 bytes are 4098, over the limit before the quotes are added, although their
  // UTF-8 form is only 1366 bytes.
  for (int i = 0; i < 683; ++i) accents += "\xC3\xA9";
  b = s.edit(R"([{"op":"set_app_state","key":"acc","value":")" + accents + R"("}])");
  EXPECT_EQ(b.error, "op 0: the value for 'acc' is over 4096 bytes of JSON");

  b = s.edit(R"([{"op":"set_app_state","key":"n","value":{"t":1712345678901,"r":0.5,"i":3,"l":[true,null]}}])");
  ASSERT_FALSE(b.error);
  // The map is kept in a variable because the pointer that `find` returns points into it.
  auto state = s.map("state");
  EXPECT_EQ(W(*state.find("n")), R"({"i":3,"l":[true,null],"r":0.5,"t":1712345678901})");

  // Deleting a key that is not there succeeds with the usual null result, but produces no change
  // to send.
  b = s.edit(R"([{"op":"set_app_state","key":"absent","value":null}])");
  EXPECT_EQ(W(json::Value(b.results)), "[null]");
  EXPECT_FALSE(b.committed.changed);
  b = s.edit(R"([{"op":"set_app_state","key":"n","value":null}])");
  EXPECT_TRUE(b.committed.changed);  // a delete-only batch is still a change
  EXPECT_EQ(s.map("state").find("n"), nullptr);
}

}  // namespace
}  // namespace qm::surfaces
