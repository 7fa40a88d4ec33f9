// Read views: the table's kind guards and refusal texts, and the values of
// the views over documents written here and by other peers.
#include "qm/surfaces/views.hpp"
#include "surface_fixture.hpp"

#include <set>
#include <vector>

namespace qm::surfaces {
namespace {

using protocol::ErrorCode;
using test::J;
using test::Surface;
using test::W;

// Fills in an empty parameter object and no open post, so that most tests name only a kind and a
// view. The post comes last here but third in read_view, before the view name; keep that swap in
// mind when changing either signature.
protocol::Result<json::Value> view(const ycrdt::Doc& doc, std::string_view kind, std::string_view name,
                                   std::string_view params = "{}", std::optional<std::string> post = std::nullopt) {
  return read_view(doc, kind, post, name, J(params));
}

TEST(ReadView, RefusalsOfTheTable) {
  ycrdt::Doc doc(test::client(1));
  // Each row gives a kind, a view and the exact refusal text. The rows share one empty document,
  // so kind and view name alone decide the answer. The row with an apostrophe in its name pins the
  // quoting: such a name is shown in double quotes, the others in single quotes. The composer text
  // row depends on the helper passing no post; with post "p1" the same view succeeds in a later
  // test.
  struct Case {
    const char* kind;
    const char* view;
    const char* message;
  } cases[] = {
      {"markdown", "Text", "no view 'Text'"},
      {"markdown", "it's", "no view \"it's\""},
      {"markdown", "", "no view ''"},
      {"html-ab12cd34", "pages",
       "the page list lives in the main HTML page (--kind html) or the main Doc (--kind markdown), not the "
       "'html-ab12cd34' document"},
      {"markdown", "versions",
       "cannot list versions on the 'markdown' document: versions belong to an HTML page (--kind html or "
       "html-<id>)"},
      {"markdown", "app_state", "page state belongs to the HTML page, not the 'markdown' document"},
      {"kanban", "stage",
       "cannot read the stage on the 'kanban' document: only the HTML page, the board and the Doc have a stage"},
      {"kanban", "outline", "the 'kanban' surface has no outline"},
      {"sheet", "outline", "the 'sheet' surface has no outline"},
      {"db", "outline", "the 'db' surface has no outline"},
      {"composer", "outline", "the 'composer' surface has no outline"},
      {"html", "elements",
       "cannot read elements on the 'html' document: elements live on the board. Open it with kind='board'."},
      {"kanban", "live_elements",
       "cannot read elements on the 'kanban' document: elements live on the board. Open it with kind='board'."},
      {"board", "cards",
       "cannot read cards on the 'board' document: cards live on the kanban. Open it with kind='kanban'."},
      {"board", "columns",
       "cannot read columns on the 'board' document: cards live on the kanban. Open it with kind='kanban'."},
      {"db", "sheet", "cannot read the sheet on the 'db' document: open the sheet with kind='sheet'."},
      {"sheet", "database",
       "cannot read the databases on the 'sheet' document: open the room's databases with kind='db'."},
      {"sheet", "row_body", "row_body belongs to the db surface, not 'sheet'"},
      {"markdown", "posts",
       "cannot list posts on the 'markdown' document: posts live on the composer. Open it with kind='composer'."},
      {"composer", "text",
       "cannot read text on the 'composer' document until a post is open: it holds one text per post, so a "
       "write with no post named has no destination. Call open_post(<id>) or add_post(...) first."},
      {"sheet", "text",
       "cannot read text on the 'sheet' document: it holds structured data, not text. Only the 'markdown', "
       "'html' documents (and their html-<id> and markdown-<id> pages) are text \xE2\x80\x94 open one of those, "
       "or use the API for this kind."},
      {"board", "text",
       "cannot read text on the 'board' document: it holds elements under 'elements', not text. Only the "
       "'markdown', 'html' documents (and their html-<id> and markdown-<id> pages) are text \xE2\x80\x94 open "
       "one of those, or use the API for this kind."},
      {"nonsense", "text",
       "cannot read text on the 'nonsense' document: it holds structured data, not text. Only the 'markdown', "
       "'html' documents (and their html-<id> and markdown-<id> pages) are text \xE2\x80\x94 open one of those, "
       "or use the API for this kind."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.view);
    auto r = view(doc, c.kind, c.view);
    // Must be an ASSERT: the lines below read error(), which has no meaning on a success. It also
    // ends the whole test, so rows after a failing one are not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, ErrorCode::invalid_op);
    EXPECT_FALSE(r.error().retryable);
    // Searches the whole serialised body, so the key has to be absent at any depth, not merely
    // null.
    EXPECT_EQ(W(protocol::error_body_to_json(r.error())).find("retry_after"), std::string::npos);
  }
  EXPECT_TRUE(doc.root_names().empty());  // refusals read and create nothing
}

TEST(ReadView, PeersIsAlwaysTheRuntimes) {
  ycrdt::Doc doc(test::client(1));
  for (const char* kind : {"markdown", "html", "board", "kanban", "sheet", "db", "composer"}) {
    auto r = view(doc, kind, "peers");
    ASSERT_FALSE(r);
    // Differs from the table's refusals, which carry invalid_op, so a caller can tell the two
    // apart by code alone.
    EXPECT_EQ(r.error().code, ErrorCode::unsupported_op);
    EXPECT_EQ(r.error().message, "the peers view is the runtime's, not a document's");
    EXPECT_FALSE(r.error().retryable);
  }
}

// The exported list is the table's own: every listed name is recognised on
// some kind (never answered "no view"), and the list holds no name twice.
TEST(ReadView, ViewNamesAreTheNamesTheTableKnows) {
  ycrdt::Doc doc(test::client(1));
  const char* kinds[] = {"markdown", "html", "readme", "board", "kanban", "sheet", "db", "composer"};
  std::set<std::string_view> seen;
  for (std::string_view name : view_names) {
    // insert() returns false in second when the name is already in the set, which is how a
    // duplicate in the list shows up.
    EXPECT_TRUE(seen.insert(name).second) << name;
    bool known = false;
    for (const char* kind : kinds) {
      // The parameters satisfy row_body and the post satisfies the composer's text, so neither
      // view is turned away merely for want of an argument.
      auto r = view(doc, kind, name, R"({"db":"d","row":"r"})", std::string("p1"));
      // rfind with position 0 matches only at the start of the message, so 0 means "begins with".
      // A success, or a refusal in other words, marks the name as known; the peers view counts
      // through its own refusal text. Testing r first keeps error() from being called on a
      // success.
      if (r || r.error().message.rfind("no view ", 0) != 0) known = true;
    }
    EXPECT_TRUE(known) << name;
  }
  // Control for the loop above: it proves that an unknown name really yields the prefix the loop
  // looks for. If that wording changed, the loop would accept every name without noticing.
  auto unknown = view(doc, "markdown", "nonsense");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no view 'nonsense'");
}

// The views that read nothing of the document (which a server may answer
// on a document of any size without a look at its size) are exactly those
// refused before any read: with every argument a view may need, each of the
// others reads an empty document.
TEST(ReadView, ViewsThatReadNothingAreThoseRefusedBeforeAnyRead) {
  ycrdt::Doc doc(test::client(1));
  const char* kinds[] = {"markdown", "html", "readme", "html-ab12cd34", "markdown-ab12cd34", "board",
                         "kanban",   "sheet", "db",    "composer",      "nonsense"};
  std::vector<std::string_view> names(view_names.begin(), view_names.end());
  // An unlisted name joins the list, and an unlisted kind stands in kinds, so the predicate is
  // also checked on input the table does not know.
  names.push_back("nonsense");
  for (const char* kind : kinds) {
    for (std::string_view name : names) {
      auto r = view(doc, kind, name, R"({"db":"d","row":"r"})", std::string("p1"));
      // The equality works in both directions: it fails if the predicate claims a read for a
      // refused view, and equally if it denies one for a view that answers. For "markdown" and
      // "peers" both sides are false. A new view that needs a further argument must have it added
      // to the call above, or it will be refused here and look like a mismatch.
      EXPECT_EQ(view_reads_document(kind, name), r.has_value()) << kind << " " << name;
    }
  }
}

TEST(ReadView, EmptyDocumentsReadAsEmptyValuesWithoutCreatingRoots) {
  ycrdt::Doc doc(test::client(1));
  // The outer keys are present even though no such roots exist, so a client can index them without
  // checking first.
  EXPECT_EQ(W(*view(doc, "sheet", "sheet")), R"({"cells":{},"cols":{},"rows":{}})");
  EXPECT_EQ(W(*view(doc, "db", "database")), R"({"cells":{},"dbs":{},"props":{},"rows":{},"views":{}})");
  EXPECT_EQ(W(*view(doc, "html", "app_state")), "{}");
  EXPECT_EQ(W(*view(doc, "html-ab12cd34", "app_state")), "{}");
  for (const char* kind : {"readme", "markdown-0000zzzz", "html", "board"})
    EXPECT_EQ(W(*view(doc, kind, "stage")), "{}") << kind;
  EXPECT_EQ(W(*view(doc, "kanban", "authors")), "{}");
  EXPECT_EQ(W(*view(doc, "markdown", "text")), R"("")");
  // No post "p1" was ever added, yet naming one is enough to get past the guard, and its text
  // reads as empty.
  EXPECT_EQ(W(*view(doc, "composer", "text", "{}", "p1")), R"("")");
  // A missing row body is null, unlike a missing text, which is the empty string.
  EXPECT_EQ(W(*view(doc, "db", "row_body", R"({"db":"d","row":"r"})")), "null");
  // Checked after all the reads, since a view that fetched a root by creating it would leave its
  // name behind here.
  EXPECT_TRUE(doc.root_names().empty());
}

TEST(ReadView, RowBodyArguments) {
  ycrdt::Doc doc(test::client(1));
  // The first row lacks both arguments and still reports `db`, which fixes the order of the
  // checks: `db` first, then `row`. A number is refused just like a missing key, and a parameter
  // value that is an array counts as having no `db`.
  struct Case {
    const char* params;
    const char* message;
  } cases[] = {
      {R"({})", "`db` is missing or not a str"},
      {R"({"row":"r"})", "`db` is missing or not a str"},
      {R"({"db":1,"row":"r"})", "`db` is missing or not a str"},
      {R"({"db":"d","row":7})", "`row` is missing or not a str"},
      {R"([])", "`db` is missing or not a str"},
  };
  for (const auto& c : cases) {
    auto r = view(doc, "db", "row_body", c.params);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, ErrorCode::invalid_op);
  }
  // The guard comes before the arguments.
  EXPECT_EQ(view(doc, "sheet", "row_body", "{}").error().message, "row_body belongs to the db surface, not 'sheet'");
}

TEST(ReadView, ValuesWrittenByTheOperations) {
  Surface db("db");
  db.edit(R"([{"op":"put_database","writes":{"dbs":{"d":{"title":"T","template":"tasks"}},
              "rows":{"d|1":{"n":1},"d|2":{"n":2.5}},"props":{"p":[1,2]}}},
              {"op":"put_row_body","db":"d","row":"1","text":"body \u00e9"}])");
  // Keys come out sorted, not in the order written: title was given before template but follows it
  // here.
  EXPECT_EQ(W(*view(db.doc, "db", "database")),
            R"({"cells":{},"dbs":{"d":{"template":"tasks","title":"T"}},"props":{"p":[1,2]},)"
            R"("rows":{"d|1":{"n":1},"d|2":{"n":2.5}},"views":{}})");
  // The operation spelled the accent as a JSON escape; the view writes it as the two UTF-8 bytes
  // C3 A9. The additional "handle" parameter is ignored.
  EXPECT_EQ(W(*view(db.doc, "db", "row_body", R"({"db":"d","row":"1","handle":"h"})")), "\"body \xC3\xA9\"");
  // Row 2 was written without a body and reads as an empty text, while row 3 in the next check
  // does not exist and reads as null. Callers can use this to tell an empty row from a missing
  // one.
  EXPECT_EQ(W(*view(db.doc, "db", "row_body", R"({"db":"d","row":"2"})")), R"("")");
  EXPECT_EQ(W(*view(db.doc, "db", "row_body", R"({"db":"d","row":"3"})")), "null");

  Surface page("html");
  page.edit(R"([{"op":"append","text":"<p>hi</p>"},{"op":"set_app_state","key":"b","value":{"x":1.0}},
                {"op":"set_app_state","key":"a","value":[null]}])");
  EXPECT_EQ(W(*view(page.doc, "html", "text")), R"("<p>hi</p>")");
  // The value 1.0 keeps its fraction, so a small float is not turned into an integer on the way
  // through.
  EXPECT_EQ(W(*view(page.doc, "html", "app_state")), R"({"a":[null],"b":{"x":1.0}})");
}

TEST(ReadView, RowBodyThatIsNotATextReadsAsNull) {
  Surface s("db");
  {
    // The surrounding braces end the transaction before the view reads the document.
    auto txn = s.doc.write_txn();
    auto bodies = get_root_map(txn, "bodies");
    // Stores a plain JSON string where put_row_body would leave a shared text. The key joins
    // database and row with "|", as the row keys do.
    insert_json(txn, *bodies, "d|r", J(R"("a plain string")"));
  }
  EXPECT_EQ(W(*view(s.doc, "db", "row_body", R"({"db":"d","row":"r"})")), "null");
}

// Writes a document with another peer and hands only its update to ours, so
// that our roots arrive untyped, as they do from the service.
void sync_from(ycrdt::Doc& from, ycrdt::Doc& to) {
  // An empty state vector asks for everything the peer holds. ASSERT_TRUE returns from this helper
  // only, so after a failure the calling test carries on with an unfilled document.
  ASSERT_TRUE(to.apply_update(from.encode_state_as_update(ycrdt::StateVector{})).ok());
}

TEST(ReadView, RootsReceivedFromAnotherPeer) {
  ycrdt::Doc other(test::client(42));
  {
    auto authors = other.get_map("authors").value();
    auto stage = other.get_map("stage").value();
    auto cells = other.get_map("cells").value();
    auto text = other.get_text("markdown").value();
    auto txn = other.write_txn();
    // 1.7e12 is stored as a float but lies above 2^31 (2147483648), so the view prints
    // 1700000000000 without a fraction.
    authors.set(txn, "a", ycrdt::Any(ycrdt::AnyObject{{"name", ycrdt::Any("Ann")}, {"at", ycrdt::Any(1.7e12)}}));
    // Entries b (a number) and c (an array) are not objects, and the expected authors value leaves
    // both out.
    authors.set(txn, "b", ycrdt::Any(std::int64_t(7)));
    authors.set(txn, "c", ycrdt::Any(ycrdt::AnyArray{}));
    stage.set(txn, "spot", ycrdt::Any("intro"));
    // The cells cover values that JSON has no direct form for: bytes become an array of numbers,
    // undefined becomes null, and nested shared maps and texts become plain objects and strings.
    cells.set(txn, "bin", ycrdt::Any(ycrdt::Binary{0, 255}));
    cells.set(txn, "undef", ycrdt::Any());
    auto nested = cells.insert_map(txn, "nested");
    nested.set(txn, "k", ycrdt::Any(std::int64_t(1)));
    auto nested_text = cells.insert_text(txn, "note");
    nested_text.insert(txn, 0, "n\xF0\x9F\x98\x80");
    text.insert(txn, 0, "# Title");
  }
  ycrdt::Doc ours(test::client(1));
  sync_from(other, ours);
  // A whole float from 2^31 up is how JavaScript writes an integer.
  EXPECT_EQ(W(*view(ours, "html", "authors")), R"({"a":{"at":1700000000000,"name":"Ann"}})");
  EXPECT_EQ(W(*view(ours, "board", "stage")), R"({"spot":"intro"})");
  EXPECT_EQ(W(*view(ours, "sheet", "sheet")),
            "{\"cells\":{\"bin\":[0,255],\"nested\":{\"k\":1},\"note\":\"n\xF0\x9F\x98\x80\",\"undef\":null},"
            "\"cols\":{},\"rows\":{}}");
  // The text was written to the root "markdown" but is read through the kind "readme", so this
  // also pins that the two kinds share that root.
  EXPECT_EQ(W(*view(ours, "readme", "text")), R"("# Title")");
}

}  // namespace
}  // namespace qm::surfaces
