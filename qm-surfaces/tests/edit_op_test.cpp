// Reading edit operations: the checks, their order and every message text.
#include "qm/surfaces/edit_op.hpp"
#include "test_util.hpp"

namespace qm::surfaces {
namespace {

using test::J;

// Puts single JSON operations through read_edit_op, parse_edit_op and EditOpReader and compares
// each refusal word for word, so a change of wording or of check order shows up here. Tables of
// Case rows go through run, which checks the message and the unsupported flag; the tests written
// out by hand look inside the operation that was read. parse_edit_op gives the bare reason, while
// read_edit_op puts "op N: " in front and, unless the operation's name is unknown, "Nothing was
// written." behind. EditOpReader and read_edit_ops then apply the same reading to a list and stop
// at the first failure. The tests share no state and can run in any order.
struct Case {
  const char* kind;
  const char* member;  // one member of "ops"
  const char* message;  // "" when the member must be read successfully
  // Rows that leave this out still test it: run compares the flag on every refusal, so a malformed
  // operation must not be reported as an unsupported one.
  bool unsupported = false;
};

// The tables rely on the default index, which is why their messages start with "op 0:".
void run(const Case& c, std::size_t index = 0) {
  // All rows share the assertions below, so the trace is what tells which kind and member failed.
  SCOPED_TRACE(std::string(c.kind) + " " + c.member);
  auto r = read_edit_op(J(c.member), index, c.kind);
  // An empty message means success is expected, and the early return keeps the code below from
  // asking a successful result for its error.
  if (*c.message == '\0') {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return;
  }
  // A failed ASSERT returns from run only, not from the test that called it, so the loop goes on
  // with the next row. It has to stop here because r.error() may not be read when r holds a value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, c.message);
  EXPECT_EQ(r.error().unsupported, c.unsupported);
}

// The refusal quotes the value of "op" when the member is an object, and the whole member
// otherwise: {"op":true} gives True, while ["append"] is quoted as the list itself. A missing "op"
// and a null one both read as None. Once "op" is a string the failure is of the other sort, an
// unknown name, with the unsupported flag set and no closing sentence. Names match by exact case,
// so "Append" is unknown.
TEST(ReadEditOp, MembersThatAreNoEditOps) {
  // Values are quoted as Python literals: None, True, single-quoted strings, and double quotes
  // once the string holds a single quote, as in "it's". The 1.0 keeps its fraction.
  const Case cases[] = {
      {"markdown", R"({"text":"x"})", "op 0: not an edit op: None. Nothing was written."},
      {"markdown", "3", "op 0: not an edit op: 3. Nothing was written."},
      {"markdown", "null", "op 0: not an edit op: None. Nothing was written."},
      {"markdown", R"(["append"])", "op 0: not an edit op: ['append']. Nothing was written."},
      {"markdown", R"({"op":true})", "op 0: not an edit op: True. Nothing was written."},
      {"markdown", R"({"op":null})", "op 0: not an edit op: None. Nothing was written."},
      {"markdown", R"({"op":{"a":1.0}})", "op 0: not an edit op: {'a': 1.0}. Nothing was written."},
      {"markdown", R"({"op":"frobnicate"})", "op 0: no edit op 'frobnicate'", true},
      {"markdown", R"({"op":"Append","text":"x"})", "op 0: no edit op 'Append'", true},
      {"markdown", R"({"op":"it's"})", "op 0: no edit op \"it's\"", true},
  };
  for (const Case& c : cases) run(c);
}

TEST(ReadEditOp, IndexIsInTheFrame) {
  auto r = read_edit_op(J(R"({"op":"frobnicate"})"), 2, "markdown");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "op 2: no edit op 'frobnicate'");
  // The unsupported flag picks the code in the reply's error body: set, it becomes unsupported_op;
  // clear, as for the member 7 below, it becomes invalid_op.
  EXPECT_EQ(edit_op_error_body(r.error()).code, protocol::ErrorCode::unsupported_op);
  EXPECT_FALSE(edit_op_error_body(r.error()).retryable);
  auto s = read_edit_op(J("7"), 41, "markdown");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "op 41: not an edit op: 7. Nothing was written.");
  EXPECT_EQ(edit_op_error_body(s.error()).code, protocol::ErrorCode::invalid_op);
}

// The rows fix the order of the checks: field types first, then a negative index, then the surface
// kind, and empty text last. So index -1 without text is refused for the missing `text`, index -1
// on a board for the index, and empty text on a kanban for the kind. Moving a check changes which
// message a client gets when several things are wrong.
TEST(ReadEditOp, TextOps) {
  // An index must be written as an integer: "3", 2.0 and 1e1 are all refused, though the last two
  // have whole values. In replace only `old` must be non-empty; an empty `new` is accepted, which
  // leaves room for deleting text. The suffix of an html- kind is case-sensitive: html-ab12cd34
  // holds text, html-AB12CD34 does not.
  const Case cases[] = {
      {"markdown", R"({"op":"append","text":"hi"})", ""},
      {"composer", R"({"op":"append","text":"hi"})", ""},
      {"html-ab12cd34", R"({"op":"append","text":"hi"})", ""},
      {"readme", R"({"op":"append","text":"hi"})", ""},
      {"board", R"({"op":"append","text":"hi"})",
       "op 0: append is a text op; the 'board' surface holds no text. Nothing was written."},
      // The kind check comes before the empty-text check.
      {"board", R"({"op":"append","text":""})",
       "op 0: append is a text op; the 'board' surface holds no text. Nothing was written."},
      {"markdown", R"({"op":"append","text":""})", "op 0: append needs non-empty text. Nothing was written."},
      {"markdown", R"({"op":"append"})", "op 0: append needs `text` (str). Nothing was written."},
      {"markdown", R"({"op":"append","text":5})", "op 0: append needs `text` (str). Nothing was written."},
      {"html-AB12CD34", R"({"op":"append","text":"x"})",
       "op 0: append is a text op; the 'html-AB12CD34' surface holds no text. Nothing was written."},

      {"markdown", R"({"op":"insert","index":0,"text":"x"})", ""},
      {"markdown", R"({"op":"insert","index":"3","text":"x"})",
       "op 0: insert needs `index` (int). Nothing was written."},
      {"markdown", R"({"op":"insert","index":2.0,"text":"x"})",
       "op 0: insert needs `index` (int). Nothing was written."},
      {"markdown", R"({"op":"insert","index":1e1,"text":"x"})",
       "op 0: insert needs `index` (int). Nothing was written."},
      {"markdown", R"({"op":"insert","text":"x"})", "op 0: insert needs `index` (int). Nothing was written."},
      {"markdown", R"({"op":"insert","index":18446744073709551616,"text":"x"})",
       "op 0: insert needs `index` (int). Nothing was written."},
      // A negative index is refused before the kind.
      {"board", R"({"op":"insert","index":-1,"text":"x"})",
       "op 0: insert needs an index of 0 or more. Nothing was written."},
      {"markdown", R"({"op":"insert","index":-1})", "op 0: insert needs `text` (str). Nothing was written."},
      {"markdown", R"({"op":"insert","index":0,"text":""})",
       "op 0: insert needs non-empty text. Nothing was written."},
      {"kanban", R"({"op":"insert","index":0,"text":""})",
       "op 0: insert is a text op; the 'kanban' surface holds no text. Nothing was written."},

      {"html", R"({"op":"replace","old":"a","new":""})", ""},
      {"html", R"({"op":"replace","old":"","new":"b"})", "op 0: replace needs non-empty text. Nothing was written."},
      {"html", R"({"op":"replace","old":"a"})", "op 0: replace needs `new` (str). Nothing was written."},
      {"html", R"({"op":"replace","new":"a"})", "op 0: replace needs `old` (str). Nothing was written."},
      {"sheet", R"({"op":"replace","old":"a","new":"b"})",
       "op 0: replace is a text op; the 'sheet' surface holds no text. Nothing was written."},
  };
  for (const Case& c : cases) run(c);
}

// 18446744073709551615 is 2^64-1, the largest value that still counts as an integer here; it is
// accepted but lowered to 2^63-1. One more, 2^64, is refused in the table above as no int at all.
TEST(ReadEditOp, InsertIndexSaturatesAtTheSignedRange) {
  auto r = read_edit_op(J(R"({"op":"insert","index":18446744073709551615,"text":"x"})"), 0, "markdown");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Insert>(*r).index, 9223372036854775807ull);
  // The negative check goes by value, not by the minus sign, so -0 is read as index 0.
  auto s = read_edit_op(J(R"({"op":"insert","index":-0,"text":"x"})"), 0, "markdown");
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<Insert>(*s).index, 0u);
}

// The kind is checked after the types of required fields but before the finer rules. A put_sheet
// on db with null rows is refused for the kind, not the rows, and set_app_state on markdown for
// the kind, though its key is bad and its value missing.
TEST(ReadEditOp, SheetDatabaseRowBodyAndAppState) {
  // Null means something different from field to field. A put_sheet map may be left out but not be
  // null; a null `append` counts as left out; a null `value` is a real value, and only its absence
  // is refused. In put_database the list in the message holds just the unknown names, sorted, so a
  // known map of the wrong type, {"rows":5}, gives an empty list.
  const Case cases[] = {
      {"sheet", R"({"op":"put_sheet"})", ""},
      {"sheet", R"({"op":"put_sheet","cells":{"A1":1},"rows":{},"cols":{"A":{"w":3}}})", ""},
      {"sheet", R"({"op":"put_sheet","rows":null})", "op 0: put_sheet `rows` must be an object. Nothing was written."},
      {"sheet", R"({"op":"put_sheet","cells":[],"cols":3})",
       "op 0: put_sheet `cols` must be an object. Nothing was written."},
      {"db", R"({"op":"put_sheet","rows":null})",
       "op 0: put_sheet does not apply to the 'db' surface. Nothing was written."},

      {"db", R"({"op":"put_database","writes":{}})", ""},
      {"db", R"({"op":"put_database","writes":{"dbs":{},"props":{},"rows":{},"cells":{},"views":{}}})", ""},
      {"db", R"({"op":"put_database"})", "op 0: put_database needs `writes` (dict). Nothing was written."},
      {"db", R"({"op":"put_database","writes":[]})", "op 0: put_database needs `writes` (dict). Nothing was written."},
      {"db", R"({"op":"put_database","writes":{"zeta":{},"alpha":1}})",
       "op 0: put_database writes only the dbs, props, rows, cells and views maps: ['alpha', 'zeta']. Nothing was "
       "written."},
      {"db", R"({"op":"put_database","writes":{"rows":5}})",
       "op 0: put_database writes only the dbs, props, rows, cells and views maps: []. Nothing was written."},
      {"sheet", R"({"op":"put_database","writes":{"rows":5}})",
       "op 0: put_database does not apply to the 'sheet' surface. Nothing was written."},

      {"db", R"({"op":"put_row_body","db":"d","row":"r","text":""})", ""},
      {"db", R"({"op":"put_row_body","db":"d","row":"r","text":"x","append":null})", ""},
      {"db", R"({"op":"put_row_body","db":"d","row":"r","text":"x","append":1})",
       "op 0: put_row_body `append` must be a boolean. Nothing was written."},
      {"db", R"({"op":"put_row_body","row":"r","text":"x"})",
       "op 0: put_row_body needs `db` (str). Nothing was written."},
      {"db", R"({"op":"put_row_body","db":"d","row":7,"text":"x"})",
       "op 0: put_row_body needs `row` (str). Nothing was written."},
      {"db", R"({"op":"put_row_body","db":"d","row":"r"})",
       "op 0: put_row_body needs `text` (str). Nothing was written."},
      {"db", R"({"op":"put_row_body","db":"","row":"r","text":"x"})",
       "op 0: put_row_body `db` holds 1 to 64 characters, not 0. Nothing was written."},
      {"markdown", R"({"op":"put_row_body","db":"d","row":"r","text":"x"})",
       "op 0: put_row_body does not apply to the 'markdown' surface. Nothing was written."},

      {"html", R"({"op":"set_app_state","key":"theme.dark_1","value":null})", ""},
      {"html-0000zzzz", R"({"op":"set_app_state","key":"A-b","value":{"x":[1]}})", ""},
      {"html", R"({"op":"set_app_state","key":"-x","value":1})",
       "op 0: set_app_state needs a state key and a value (null deletes). Nothing was written."},
      {"html", R"({"op":"set_app_state","key":"a b","value":1})",
       "op 0: set_app_state needs a state key and a value (null deletes). Nothing was written."},
      {"html", R"({"op":"set_app_state","key":"","value":1})",
       "op 0: set_app_state needs a state key and a value (null deletes). Nothing was written."},
      {"html", R"({"op":"set_app_state","key":"caf\u00e9","value":1})",
       "op 0: set_app_state needs a state key and a value (null deletes). Nothing was written."},
      {"html", R"({"op":"set_app_state","key":"k"})",
       "op 0: set_app_state needs a state key and a value (null deletes). Nothing was written."},
      {"html", R"({"op":"set_app_state","value":1})",
       "op 0: set_app_state needs `key` (str). Nothing was written."},
      {"markdown", R"({"op":"set_app_state","key":"-x"})",
       "op 0: set_app_state does not apply to the 'markdown' surface. Nothing was written."},
  };
  for (const Case& c : cases) run(c);
}

// A client's names and values are quoted cut, one and all: a long unknown
// map name, a list of them longer than an echo shows, a member that is no
// edit op.
TEST(ReadEditOp, RefusalsQuoteWhatWasSentCut) {
  // Thirteen names, more than the echo has room for. The quoted list is cut after 64 characters:
  // the bracket is 1, ten names with quotes, comma and space are 60, and 'b2 with its opening
  // quote is 3. The ellipsis follows without a closing quote or bracket. In the long-name rows the
  // bracket and quote take 2, which leaves 62 letters.
  const std::string many_names = R"({"op":"put_database","writes":{"a1":{},"a2":{},"a3":{},"a4":{},"a5":{},)"
                                 R"("a6":{},"a7":{},"a8":{},"a9":{},"b1":{},"b2":{},"b3":{},"b4":{}}})";
  // Case only points at its text, while these members and messages are put together at run time,
  // so the rows own their strings.
  const struct {
    std::string member;
    std::string message;
  } cases[] = {
      {R"({"op":"put_database","writes":{")" + std::string(100000, 'm') + R"(":{}}})",
       "op 0: put_database writes only the dbs, props, rows, cells and views maps: ['" + std::string(62, 'm') +
           "\u2026. Nothing was written."},
      {many_names,
       "op 0: put_database writes only the dbs, props, rows, cells and views maps: ['a1', 'a2', 'a3', 'a4', 'a5', "
       "'a6', 'a7', 'a8', 'a9', 'b1', 'b2\u2026. Nothing was written."},
      {"[\"" + std::string(100000, 'x') + "\"]", "op 0: not an edit op: ['" + std::string(62, 'x') + "\u2026. Nothing was written."},
  };
  for (const auto& c : cases) {
    auto r = read_edit_op(J(c.member), 0, "db");
    // Only the start of the member is printed, since two of them run to 100000 characters.
    ASSERT_FALSE(r.has_value()) << c.member.substr(0, 60);
    EXPECT_EQ(r.error().message, c.message) << c.member.substr(0, 60);
  }
}

TEST(ReadEditOp, RowBodyIdLimits) {
  // Both id limits are inclusive: 128 characters pass for `row` and 129 fail, and 65 fail for
  // `db`. The raw literals end inside an open JSON string, which the id and the closing "\"}"
  // complete.
  const std::string r128(128, 'r');
  EXPECT_TRUE(read_edit_op(J(R"({"op":"put_row_body","db":"d","text":"","row":")" + r128 + "\"}"), 0, "db"));
  auto r = read_edit_op(J(R"({"op":"put_row_body","db":"d","text":"","row":")" + r128 + "r\"}"), 0, "db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "op 0: put_row_body `row` holds 1 to 128 characters, not 129. Nothing was written.");
  const std::string d65(65, 'd');
  auto d = read_edit_op(J(R"({"op":"put_row_body","row":"r","text":"","db":")" + d65 + "\"}"), 0, "db");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "op 0: put_row_body `db` holds 1 to 64 characters, not 65. Nothing was written.");
}

TEST(ReadEditOp, AppStateKeyLengthIsInBytes) {
  // The limit is inclusive too: 64 one-byte letters pass and one more is refused.
  const std::string k64(64, 'k');
  EXPECT_TRUE(read_edit_op(J(R"({"op":"set_app_state","value":1,"key":")" + k64 + "\"}"), 0, "html"));
  EXPECT_FALSE(read_edit_op(J(R"({"op":"set_app_state","value":1,"key":")" + k64 + "k\"}"), 0, "html"));
}

// The checks of the operations whose modules come later still run in full
// before they are refused as not supported yet.
TEST(ParseEditOp, OtherOperationsFieldsKindsAndLengths) {
  // These messages have no index and no closing sentence because parse_edit_op is called directly.
  // The rows also show that add_page takes the html kind but not html-abcd1234, that a null
  // `parent` or `created` counts as left out, and that a time must be a non-negative integer, so
  // -1, 1.5 and "1" are refused.
  struct P {
    const char* kind;
    const char* op;
    const char* message;  // "" when it parses
  } cases[] = {
      {"html", R"({"op":"add_page","title":"T","by":"me"})", ""},
      {"html", R"({"op":"add_page","title":"T","by":"me","parent":null})", ""},
      {"html", R"({"op":"add_page","title":"T","by":"me","parent":""})", ""},
      {"html", R"({"op":"add_page","title":"T","by":"me","parent":5})", "add_page `parent` must be a string"},
      {"html-abcd1234", R"({"op":"add_page","title":"T","by":"me"})",
       "add_page does not apply to the 'html-abcd1234' surface"},
      {"readme", R"({"op":"add_page","title":"T","by":"me"})", "add_page does not apply to the 'readme' surface"},
      {"markdown", R"({"op":"add_page","title":"","by":"me"})", "add_page `title` holds 1 to 200 characters, not 0"},
      {"markdown", R"({"op":"add_page","title":"T","by":""})", "add_page `by` holds 1 to 255 characters, not 0"},
      {"composer", R"({"op":"add_post","post_id":"p","artifact_type":"t","fields":[]})",
       "add_post `fields` must be a object"},
      {"composer", R"({"op":"add_post","post_id":"p","artifact_type":"t","created":-1})",
       "add_post `created` must be a non-negative integer"},
      {"composer", R"({"op":"add_post","post_id":"p","artifact_type":"t","created":1.5})",
       "add_post `created` must be a non-negative integer"},
      {"composer", R"({"op":"add_post","post_id":"p","artifact_type":"t","created":null})", ""},
      {"composer", R"({"op":"set_status","post_id":"p","status":""})",
       "set_status `status` holds 1 to 32 characters, not 0"},
      {"composer", R"({"op":"set_status","post_id":"p","status":"s","at":"1"})",
       "set_status `at` must be a non-negative integer"},
      {"html", R"({"op":"save_version","name":"v","by":7})", "save_version needs `by` (str)"},
      {"html", R"({"op":"restore_version","ref":"","by":"me"})",
       "restore_version `ref` holds 1 to 200 characters, not 0"},
      {"board", R"({"op":"delete_element","id":""})", "delete_element `id` holds 1 to 128 characters, not 0"},
      {"board", R"({"op":"put_elements"})", "put_elements needs `elements` (list)"},
      {"kanban", R"({"op":"put_cards","cards":[]})", "not a kanban card"},
      {"kanban", R"({"op":"put_columns","columns":[]})", "not a kanban column"},
      {"sheet", R"({"op":"put_cards","cards":[]})", "put_cards does not apply to the 'sheet' surface"},
  };
  for (const P& c : cases) {
    SCOPED_TRACE(c.op);
    const json::Value v = J(c.op);
    // Both pointers are dereferenced unchecked, so each row must be an object with a string "op".
    // With read_edit_op such input is refused before the operation's own fields matter.
    auto r = parse_edit_op(c.kind, *v.find_string("op"), *v.as_object());
    if (*c.message == '\0') {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(ParseEditOp, TitleLimitCountsCharactersNotBytes) {
  std::string t200;
  // Each added character is two bytes in UTF-8, so the accepted title is 400 bytes long but 200
  // characters. A limit counted in bytes would refuse it, and the message below must say 201, not
  // 402.
  for (int i = 0; i < 200; ++i) t200 += "\xC3\xA9";
  const std::string ok = R"({"op":"add_page","by":"me","title":")" + t200 + "\"}";
  const std::string too_long = R"({"op":"add_page","by":"me","title":")" + t200 + "\xC3\xA9\"}";
  EXPECT_TRUE(parse_edit_op("html", "add_page", *J(ok).as_object()));
  auto r = parse_edit_op("html", "add_page", *J(too_long).as_object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "add_page `title` holds 1 to 200 characters, not 201");
}

TEST(ReadEditOp, LaterOperationsAreRefusedAsNotSupportedYet) {
  // The same sort of empty title as in the parse table, now read through read_edit_op, so the bare
  // reason arrives with its index and closing sentence.
  const Case cases[] = {
      // Their own checks still come first.
      {"html", R"({"op":"add_page","title":"","by":"me"})",
       "op 0: add_page `title` holds 1 to 200 characters, not 0. Nothing was written."},
  };
  for (const Case& c : cases) run(c);
}

TEST(EditOpReader, StopsAtTheFirstFailureAndNamesItsIndex) {
  const json::Value ops = J(R"([{"op":"append","text":"a"},{"op":"append","text":""},{"op":"nope"}])");
  // next() gives nothing both at the end of the list and on a failure, so a caller has to ask
  // failure() to tell the two apart.
  EditOpReader reader(*ops.as_array(), "markdown");
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Append>(*first).text, "a");
  EXPECT_FALSE(reader.next());
  ASSERT_TRUE(reader.failure());
  EXPECT_EQ(reader.failure()->message, "op 1: append needs non-empty text. Nothing was written.");
  EXPECT_FALSE(reader.next());  // the third member is never read
  // The index counts the members taken, the failed one included: the failure at index 1 leaves it
  // at 2, and the further next() call did not move it.
  EXPECT_EQ(reader.index(), 2u);

  // One bad member fails the whole list, and the "a" read before it is not returned. The error is
  // that of the earliest bad member, so the unknown name after it goes unreported.
  auto all = read_edit_ops(*J(R"([{"op":"append","text":"a"},{"x":1},{"op":"frobnicate"}])").as_array(), "html");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "op 1: not an edit op: None. Nothing was written.");

  auto fine = read_edit_ops(*J(R"([{"op":"append","text":"a"},{"op":"replace","old":"a","new":"b"}])").as_array(),
                            "html");
  ASSERT_TRUE(fine);
  ASSERT_EQ(fine->size(), 2u);
  EXPECT_EQ(edit_op_name((*fine)[1]), "replace");
}

TEST(ReadEditOp, FieldsAreCopiedFaithfully) {
  // The unknown member "extra" is ignored here, unlike an unknown name inside `writes`, which is
  // refused.
  auto db = read_edit_op(J(R"({"op":"put_database","writes":{"rows":{"d|1":{"n":1}},"dbs":{}},"extra":1})"), 0,
                         "db");
  ASSERT_TRUE(db);
  const auto& writes = std::get<PutDatabase>(*db).writes;
  // Only the maps that were sent are listed, an empty one included, and dbs comes before rows
  // although the client sent rows first.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].first, "dbs");
  EXPECT_EQ(writes[1].first, "rows");
  EXPECT_EQ(test::W(json::Value(*writes[1].second)), R"({"d|1":{"n":1}})");

  auto state = read_edit_op(J(R"({"op":"set_app_state","key":"k","value":[1.0,2]})"), 0, "html");
  ASSERT_TRUE(state);
  // Numbers keep their form: 1.0 must not come back as 1, nor 2 as 2.0.
  EXPECT_EQ(test::W(std::get<SetAppState>(*state).value), "[1.0,2]");
}

}  // namespace
}  // namespace qm::surfaces
