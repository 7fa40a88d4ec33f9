// Kanban cards and columns: the card and column tests, normalize_card,
// by_text, the parse-time checks, the merge by update time then "by", and
// the views.
#include "qm/surfaces/kanban.hpp"
#include "qm/surfaces/views.hpp"
#include "surface_fixture.hpp"

#include <algorithm>

namespace qm::surfaces {
namespace {

using test::J;
using test::Surface;
using test::W;

// A well-formed card (or column) with `extra` members replacing the defaults.
std::string with(std::string base, std::string_view extra) {
  // Parsing and writing back keep a number's text, so a card made with 3.0 or 1e400 still holds
  // that spelling, which the checks on reals depend on.
  json::Value v = J(base);
  if (!extra.empty()) {
    const json::Value members = J("{" + std::string(extra) + "}");
    // New names, such as deleted, are added. No member can be taken away like this, so the card
    // without an assignee is spelled out in full in its table.
    for (const auto& [k, m] : *members.as_object()) v.set(k, m);
  }
  return W(v);
}
std::string card(std::string_view extra = "") {
  return with(R"({"id":"c1","column":"todo","order":1,"text":"t","assignee":"","updated":10,"by":"al"})", extra);
}
std::string column(std::string_view extra = "") {
  return with(R"({"id":"k1","title":"To do","order":1,"updated":10,"by":"al"})", extra);
}

// Puts a value straight into a root map and commits it, past the card checks and the merge, so
// tests can plant entries that put_cards would refuse or rewrite: reals, a wrong id, a bare
// number.
void store(Surface& s, std::string_view root, std::string_view key, std::string_view value) {
  auto txn = s.doc.write_txn();
  auto map = get_root_map(txn, root);
  insert_json(txn, *map, key, J(value));
  txn.commit();
}

// n counts copies of `one`, not bytes: 4000 copies of the two-byte U+00E9 give 8000 bytes but 4000
// characters, which tells a limit on characters from one on bytes.
std::string chars(std::size_t n, std::string_view one = "a") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += one;
  return out;
}

// The limits sit at 4000 characters for text and 255 for assignee. order and updated may be reals
// when they have no fraction, so 1e3 passes and 2.5 fails; an order of 1e400, beyond the range of
// a double, fails too. updated must also not be negative, where -0.0 counts as zero. deleted may
// be missing, null or true, but not a string.
TEST(KanbanCardTest, Table) {
  const struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {card(), true},
      {"{}", false},
      {"[1]", false},
      {card(R"("id":"")"), false},
      {card(R"("id":5)"), false},
      {card(R"("column":"")"), false},
      {card(R"("column":null)"), false},
      {card(R"("order":3.0)"), true},
      {card(R"("order":-0.0)"), true},
      {card(R"("order":1e3)"), true},
      {card(R"("order":2.5)"), false},
      {card(R"("order":1e400)"), false},
      {card(R"("order":"1")"), false},
      {card(R"("order":99999999999999999999)"), true},
      {card(R"("text":")" + chars(4000, "\xC3\xA9") + "\""), true},
      {card(R"("text":")" + chars(4001) + "\""), false},
      {card(R"("text":null)"), false},
      {card(R"("assignee":")" + chars(255, "\xF0\x9F\x98\x80") + "\""), true},
      {card(R"("assignee":")" + chars(256) + "\""), false},
      {R"({"id":"c1","column":"todo","order":1,"text":"t","updated":10,"by":"al"})", false},  // no assignee
      {card(R"("updated":-1)"), false},
      {card(R"("updated":-0.0)"), true},
      {card(R"("updated":1712345678901.0)"), true},
      {card(R"("updated":1e300)"), true},  // saturates, still not negative
      {card(R"("updated":10.5)"), false},
      {card(R"("by":"")"), true},
      {card(R"("by":null)"), false},
      {card(R"("deleted":true)"), true},
      {card(R"("deleted":null)"), true},
      {card(R"("deleted":"yes")"), false},
      {card(R"("extra":{"a":[1]})"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 120));
    EXPECT_EQ(is_valid_card(J(c.value)), c.valid);
  }
  // The second argument is the key the card is stored under; a card whose id differs from it is
  // invalid there, however well formed it is.
  EXPECT_TRUE(is_valid_card(J(card()), "c1"));
  EXPECT_FALSE(is_valid_card(J(card()), "c2"));
}

// As for cards, order must be whole and updated not negative. The title may be empty and holds up
// to 200 characters, again not bytes.
TEST(KanbanColumnTest, Table) {
  const struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {column(), true},
      {column(R"("title":"")"), true},
      {column(R"("title":")" + chars(200, "\xC3\xA9") + "\""), true},
      {column(R"("title":")" + chars(201) + "\""), false},
      {column(R"("order":-4.0)"), true},
      {column(R"("order":0.5)"), false},
      {column(R"("updated":-1)"), false},
      {column(R"("by":7)"), false},
      {column(R"("id":"")"), false},
      // Columns carry no "deleted" of their own; any value is kept as is.
      {column(R"("deleted":"soon")"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 120));
    EXPECT_EQ(is_valid_column(J(c.value)), c.valid);
  }
  EXPECT_FALSE(is_valid_column(J(column()), "k2"));
}

// Only order and updated are touched, and only when the number is a whole real. 1e300 is whole but
// too large and is held at the ends of the signed 64-bit range; 2.5, the string "1.0" and 1e400
// come back as sent, as does the 3.0 in text.
TEST(NormalizeCard, WholeRealsBecomeIntegers) {
  const struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"order":3.0,"updated":1e3})", R"({"order":3,"updated":1000})"},
      {R"({"order":-0.0,"updated":1712345678901.0})", R"({"order":0,"updated":1712345678901})"},
      {R"({"order":2.5,"updated":"1.0"})", R"({"order":2.5,"updated":"1.0"})"},
      {R"({"order":1e300,"updated":-1e300})", R"({"order":9223372036854775807,"updated":-9223372036854775808})"},
      // Integer texts, also beyond the signed range, stay as they are.
      {R"({"order":18446744073709551615,"updated":7})", R"({"order":18446744073709551615,"updated":7})"},
      {R"({"order":1e400,"text":3.0})", R"({"order":1e400,"text":3.0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(W(json::Value(normalize_card(*J(c.in).as_object()))), c.out) << c.in;
}

// Values that count as false in Python give an empty text, the others what Python's str would
// give: true is True, a list is ['a'], null inside an object is None. 1e400 gives an empty text as
// well.
TEST(ByText, Table) {
  const struct Case {
    const char* row;
    const char* text;
  } cases[] = {
      {R"({})", ""},           {R"({"by":null})", ""},     {R"({"by":false})", ""},
      {R"({"by":0})", ""},     {R"({"by":-0.0})", ""},     {R"({"by":1e400})", ""},
      {R"({"by":""})", ""},    {R"({"by":[]})", ""},       {R"({"by":{}})", ""},
      {R"({"by":"bob"})", "bob"}, {R"({"by":"it's"})", "it's"}, {R"({"by":true})", "True"},
      {R"({"by":7})", "7"},    {R"({"by":2.50})", "2.5"},  {R"({"by":["a"]})", "['a']"},
      {R"({"by":{"a":null}})", "{'a': None}"},
  };
  for (const Case& c : cases) EXPECT_EQ(by_text(J(c.row)), c.text) << c.row;
}

TEST(KanbanParse, Refusals) {
  // The kind is checked before the cards: the board row carries a bad card, yet gets the message
  // about the surface. A member that is missing or no list gets a message of its own.
  const struct Case {
    const char* kind;
    std::string op;
    const char* message;  // "" when accepted
  } cases[] = {
      {"kanban", R"({"op":"put_cards","cards":[]})", "not a kanban card"},
      {"kanban", R"({"op":"put_cards","cards":[5]})", "not a kanban card"},
      {"kanban", R"({"op":"put_cards","cards":[)" + card() + R"(,null]})", "not a kanban card"},
      {"kanban", R"({"op":"put_cards","cards":[)" + card(R"("order":2.5)") + "]}", "not a kanban card"},
      {"kanban", R"({"op":"put_cards","cards":[)" + card(R"("updated":-1)") + "]}", "not a kanban card"},
      // Checked after normalisation of a copy: 3.0 passes.
      {"kanban", R"({"op":"put_cards","cards":[)" + card(R"("order":3.0)") + "]}", ""},
      {"kanban", R"({"op":"put_cards"})", "put_cards needs `cards` (list)"},
      {"board", R"({"op":"put_cards","cards":[5]})", "put_cards does not apply to the 'board' surface"},
      {"kanban", R"({"op":"put_columns","columns":[]})", "not a kanban column"},
      {"kanban", R"({"op":"put_columns","columns":[)" + column(R"("order":3.5)") + "]}", "not a kanban column"},
      {"kanban", R"({"op":"put_columns","columns":[)" + column() + "]}", ""},
      {"kanban", R"({"op":"put_columns","columns":{}})", "put_columns needs `columns` (list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op.substr(0, 120));
    auto r = read_edit_op(J(c.op), 3, c.kind);
    if (*c.message == '\0') {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    // 3 is the position passed to read_edit_op above, and it comes back at the front of the
    // message to tell which operation was refused.
    EXPECT_EQ(r.error().message, "op 3: " + std::string(c.message) + ". Nothing was written.");
    EXPECT_FALSE(r.error().unsupported);
  }
  // The operation carries the cards as sent; normalisation happens when applied.
  auto r = read_edit_op(J(R"({"op":"put_cards","cards":[)" + card(R"("order":3.0)") + R"(,"skip"]})"), 0, "kanban");
  // One bad entry refuses the whole operation, though the card before it passes.
  EXPECT_FALSE(r);
  r = read_edit_op(J(R"({"op":"put_cards","cards":[)" + card(R"("order":3.0)") + "]}"), 0, "kanban");
  ASSERT_TRUE(r);
  EXPECT_EQ(W(std::get<PutCards>(*r).cards[0].at("order")), "3.0");
}

// The higher updated wins; on a tie, the greater by in byte order; when both are equal the stored
// card stays. So bob loses to bobby at 10, and zed at 10 loses to an empty name at 11.
TEST(PutCards, MergeByUpdateTimeThenBy) {
  const struct Case {
    const char* stored;    // card(...) members of the stored card, or a raw value when it starts with '{'
    const char* incoming;  // card(...) members of the incoming card
    bool written;
  } cases[] = {
      {R"("updated":10,"by":"alice")", R"("updated":10,"by":"bob")", true},
      {R"("updated":10,"by":"bob")", R"("updated":10,"by":"alice")", false},
      {R"("updated":10,"by":"bob")", R"("updated":10,"by":"bob")", false},
      {R"("updated":10,"by":"bob")", R"("updated":10,"by":"bobby")", true},   // a proper prefix is smaller
      {R"("updated":10,"by":"zed")", R"("updated":11,"by":"")", true},
      {R"("updated":10,"by":"")", R"("updated":9,"by":"zed")", false},
      // Reals from other clients compare by their integral value.
      {R"("updated":1712345.0,"by":"a")", R"("updated":1712345,"by":"b")", true},
      {R"("updated":1712346.0,"by":"a")", R"("updated":1712345,"by":"b")", false},
      {R"("updated":10,"by":"b")", R"("updated":1e1,"by":"c")", true},
      // Bytes compare unsigned: U+00E9 sorts after every ASCII letter.
      {R"("updated":10,"by":"z")", R"("updated":10,"by":"\u00e9")", true},
      // A stored entry that fails the card test loses to any card.
      {R"("updated":99,"id":"other")", R"("updated":1)", true},
      {R"("updated":99,"order":2.5)", R"("updated":1)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " <- " + c.incoming);
    Surface s("kanban");
    // The key is c1 in all rows, so the stored card with the id "other" fails the card test under
    // its key and loses in spite of its update time of 99.
    store(s, "cards", "c1", card(c.stored));
    auto b = s.edit(R"([{"op":"put_cards","cards":[)" + card(c.incoming) + "]}]");
    ASSERT_FALSE(b.error) << *b.error;
    EXPECT_EQ(W(json::Value(b.results)), c.written ? "[1]" : "[0]");
    // A card that wins is stored normalised. A stored card that wins is not rewritten, so a real
    // such as 1712346.0 keeps its text.
    const std::string expected = c.written ? W(json::Value(normalize_card(*J(card(c.incoming)).as_object())))
                                           : W(J(card(c.stored)));
    EXPECT_EQ(W(*s.map("cards").find("c1")), expected);
  }
}

TEST(PutCards, StoresNormalisedCardsAndJudgesDuplicatesAgainstTheStoredOne) {
  Surface s("kanban");
  store(s, "cards", "c1", card(R"("updated":5)"));
  // Cards are applied one after another: 5 loses to 6.0, which loses to 7, and c2 has no stored
  // rival. That makes three writes for two keys, hence the count of 3.
  auto b = s.edit(R"([{"op":"put_cards","cards":[)" + card(R"("updated":6.0,"order":3.0,"text":"first")") + "," +
                  card(R"("updated":7,"text":"second")") + "," + card(R"("id":"c2","updated":4)") + "]}]");
  ASSERT_FALSE(b.error) << *b.error;
  EXPECT_EQ(W(json::Value(b.results)), "[3]");
  // order is 1 again, not the 3 of the first duplicate: a winning card replaces the stored one
  // whole and is not merged member by member.
  EXPECT_EQ(W(*s.map("cards").find("c1")), card(R"("updated":7,"text":"second")"));
  // The first duplicate was overwritten above, so a card of its own shows that 6.0 and 3.0 are
  // stored as 6 and 3.
  b = s.edit(R"([{"op":"put_cards","cards":[)" + card(R"("id":"c3","updated":6.0,"order":3.0)") + "]}]");
  EXPECT_EQ(W(*s.map("cards").find("c3")), card(R"("id":"c3","updated":6,"order":3)"));
}

TEST(PutColumns, DuplicatesAndTheRootCreatedEvenWhenNothingIsWritten) {
  Surface s("kanban");
  store(s, "columns", "k1", column(R"("updated":50)"));
  auto b = s.edit(R"([{"op":"put_columns","columns":[)" + column(R"("updated":1)") + "]}]");
  EXPECT_EQ(W(json::Value(b.results)), "[0]");
  // 60 beats the stored 50 and 70 beats 60, so both count, and the last title is the one left.
  b = s.edit(R"([{"op":"put_columns","columns":[)" + column(R"("updated":60,"title":"A")") + "," +
             column(R"("updated":70,"title":"B")") + "]}]");
  EXPECT_EQ(W(json::Value(b.results)), "[2]");
  EXPECT_EQ(*s.map("columns").find("k1")->find_string("title"), "B");

  Surface fresh("kanban");
  EXPECT_TRUE(fresh.doc.root_names().empty());
  store(fresh, "cards", "x", "1");  // some root so the document is not empty
  {
    auto txn = fresh.doc.write_txn();
    // Called directly, as read_edit_op refuses an empty list of columns. Nothing is written, yet
    // the root must be there afterwards.
    auto written = put_columns(txn, {});
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 0u);
    txn.commit();
  }
  const auto names = fresh.doc.root_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "columns"), names.end());
}

TEST(KanbanViews, CardsByIdAndColumnsInOrder) {
  Surface s("kanban");
  // A deleted card is still a valid card, so the cards view has to keep it.
  store(s, "cards", "c1", card(R"("deleted":true)"));
  store(s, "cards", "c0", card(R"("id":"c0")"));
  // This card's id is c1, not its key, and the next one has no member but its id; neither may show
  // in the view.
  store(s, "cards", "mismatch", card());
  store(s, "cards", "bad", R"({"id":"bad"})");
  // Stored out of sequence on purpose of the sort: n has -3, m -0.0, c 0, a and b both 1. By id
  // alone c would come before m, so the result shows that -0.0 is not taken as equal to 0. x is
  // left out, as its id is y.
  store(s, "columns", "b", column(R"("id":"b","order":1)"));
  store(s, "columns", "a", column(R"("id":"a","order":1.0)"));
  store(s, "columns", "c", column(R"("id":"c","order":0)"));
  store(s, "columns", "m", column(R"("id":"m","order":-0.0)"));
  store(s, "columns", "n", column(R"("id":"n","order":-3)"));
  store(s, "columns", "x", column(R"("id":"y")"));
  auto cards = read_view(s.doc, "kanban", std::nullopt, "cards", J("{}"));
  ASSERT_TRUE(cards);
  EXPECT_EQ(W(*cards), R"({"c0":)" + card(R"("id":"c0")") + R"(,"c1":)" + card(R"("deleted":true)") + "}");
  auto columns = read_view(s.doc, "kanban", std::nullopt, "columns", J("{}"));
  ASSERT_TRUE(columns);
  std::string ids;
  for (const json::Value& c : *columns->as_array()) ids += *c.find_string("id");
  // -0.0 sorts before 0; equal orders by id.
  EXPECT_EQ(ids, "nmcab");

  ycrdt::Doc empty(test::client(2));
  EXPECT_EQ(W(*read_view(empty, "kanban", std::nullopt, "cards", J("{}"))), "{}");
  EXPECT_EQ(W(*read_view(empty, "kanban", std::nullopt, "columns", J("{}"))), "[]");
  EXPECT_TRUE(empty.root_names().empty());

  // The same document gave empty views for the kanban kind just above, so it is the kind argument
  // alone that leads to the refusal here.
  for (const char* view : {"cards", "columns"}) {
    auto r = read_view(empty, "board", std::nullopt, view, J("{}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, protocol::ErrorCode::invalid_op);
    EXPECT_EQ(r.error().message, std::string("cannot read ") + view +
                                     " on the 'board' document: cards live on the kanban. Open it with kind='kanban'.");
  }
}

}  // namespace
}  // namespace qm::surfaces
