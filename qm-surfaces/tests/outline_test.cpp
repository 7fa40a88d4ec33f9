// Doc and whiteboard outlines: headings with their fences and closing
// sequences, slides from frames in rows, the texts of each slide, and the
// "outline" view that picks the outline by surface kind.
#include "qm/json/fill.hpp"
#include "qm/json/write.hpp"
#include "qm/surfaces/html.hpp"
#include "qm/surfaces/outline.hpp"
#include "qm/surfaces/views.hpp"
#include "surface_fixture.hpp"

namespace qm::surfaces {
namespace {

using test::J;
using test::W;

// The headings as "level:line:title" lines, for compact expectations. The
// outline written as text is the text of the outline's value.
std::string headings_of(std::string_view markdown) {
  const json::Value outline = markdown_outline(markdown);
  EXPECT_EQ(W(*outline.find("kind")), "\"doc\"");
  // Starts with a character already in it: the writer must append to the text and not clear it,
  // and what follows must equal the value's text.
  std::string written = "[";
  write_markdown_outline(markdown, written);
  EXPECT_EQ(written, "[" + W(outline));
  std::string out;
  std::size_t n = 0;
  for (const json::Value& h : *outline.find("headings")->as_array()) {
    // n runs from 1 without gaps, whatever the level and line.
    EXPECT_EQ(*h.find("n")->as_u64(), ++n);
    out += W(*h.find("level")) + ":" + W(*h.find("line")) + ":" + *h.find_string("title") + "\n";
  }
  return out;
}

TEST(MarkdownOutline, Headings) {
  const std::string long_title(90, 'x');
  // 100 accents are 200 bytes, and a cut at 80 bytes would leave only 40 of them, so the expected
  // 80 tell the two ways of counting apart.
  std::string accents100, accents80;
  for (int i = 0; i < 100; ++i) accents100 += "\xC3\xA9";
  for (int i = 0; i < 80; ++i) accents80 += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string markdown;
    // A run of hashes at the end is cut only when a blank stands before it and some title is left:
    // "# Title ##" gives Title, "# Title##" keeps its hashes, and "##  ##" keeps the last two as
    // its title.
    std::string headings;
  } cases[] = {
      {"empty text", "", ""},
      {"levels one to six", "# a\n## b\n###### f\n", "1:1:a\n2:2:b\n6:3:f\n"},
      {"seven hashes and a hash before a letter", "####### seven\n#tag\n", ""},
      {"a tab after the run", "#\tTabbed", "1:1:Tabbed\n"},
      {"three spaces allowed, four not, tab not", "   # three\n    # four\n\t# tab\n", "1:1:three\n"},
      {"closing sequence removed", "# Title ##", "1:1:Title\n"},
      {"closing sequence with trailing blanks", "# Title ##  \t", "1:1:Title\n"},
      {"hashes without a blank before them stay", "# Title##", "1:1:Title##\n"},
      {"C# keeps its hash", "## Learning C#", "2:1:Learning C#\n"},
      {"a hash run that is the whole text stays", "##  ##", "2:1:##\n"},
      {"only hashes gives nothing", "###\n## \t\n", ""},
      {"a lone closing-like run is the title", "# ##", "1:1:##\n"},
      {"fenced backticks hide headings", "```py\n# not\n~~~\n# still not\n````\n# yes\n", "1:6:yes\n"},
      {"tilde fence, backticks inside do not close", "~~~\n```\n# hidden\n~~~\n# shown", "1:5:shown\n"},
      {"fence indented four spaces is no fence", "    ```\n# seen", "1:2:seen\n"},
      {"two backticks are no fence", "``\n# seen", "1:2:seen\n"},
      {"windows line ends", "x\r\ny\r\n# Third\r\r\n", "1:3:Third\n"},
      {"title cut to 80 characters", "# " + long_title, "1:1:" + std::string(80, 'x') + "\n"},
      {"title cut counts characters, not bytes", "# " + accents100, "1:1:" + accents80 + "\n"},
      {"line after a trailing line feed", "text\n# h\n", "1:2:h\n"},
      {"characters to escape", "# say \"hi\" \\ now\t\x01x\n## two", "1:1:say \"hi\" \\ now\t\x01x\n2:2:two\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(headings_of(c.markdown), c.headings) << c.name;
}

// A frame element with the members the outline reads.
std::string frame(std::string_view id, double x, double y, double w, double h, std::string_view extra = "") {
  // The four numbers go in as the JSON text of a number value. extra lands right after the
  // version, so it must begin with its own comma, as in ,"name":"A". Braces other than the empty
  // pair are plain text to fill.
  return fill(R"({"id":"{}","type":"frame","x":{},"y":{},"width":{},"height":{},"version":1{}})", id,
              json::Value(x).as_number()->text, json::Value(y).as_number()->text,
              json::Value(w).as_number()->text, json::Value(h).as_number()->text, extra);
}

std::vector<json::Value> elements(std::initializer_list<std::string> items) {
  // Keeps the order given, which matters to the outline: in the table below the texts of a slide
  // come out in list order.
  std::vector<json::Value> out;
  for (const std::string& item : items) out.push_back(J(item));
  return out;
}

// The slides as "title|text,text" lines, numbered in order.
std::string slides_of(const std::vector<json::Value>& list) {
  const json::Value outline = board_outline(list);
  EXPECT_EQ(W(*outline.find("kind")), "\"board\"");
  std::string out;
  std::size_t n = 0;
  for (const json::Value& s : *outline.find("slides")->as_array()) {
    // Checked on the way, as the lines do not show n: it must run from 1 in the order of the list.
    EXPECT_EQ(*s.find("n")->as_u64(), ++n);
    const json::Value* title = s.find("title");
    out += title->is_null() ? std::string("null") : *title->as_string();
    out += "|";
    bool first = true;
    for (const json::Value& t : *s.find("texts")->as_array()) {
      if (!first) out += ",";
      first = false;
      out += *t.as_string();
    }
    out += "\n";
  }
  return out;
}

// An outline written a part at a time is the outline's text, whatever the
// parts asked for: its size is known before, each part is at least what was
// asked (but the last) and runs past it by one heading or slide at most,
// and nothing comes after the end. Markdown and HTML pages and a deck, with
// characters to escape and of several bytes.
TEST(OutlineText, WrittenInPartsIsTheOutlinesText) {
  const auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* what;
    std::string page;
    // Picks the HTML or the markdown functions below, for the value and the writer alike.
    bool html;
  } cases[] = {
      {"an empty markdown text", "", false},
      {"one heading", "# One", false},
      {"headings to escape and of several bytes, among fences",
       repeat("# \"q\" \\ \x01 caf\xC3\xA9 \xF0\x9F\x98\x80\n```\n# no\n```\n###### six\n", 300), false},
      {"a heading on every line", repeat("# x\n", 5000), false},
      {"an empty page", "", true},
      {"an HTML page", repeat("<div><h2>x &amp; \"y\" \xC3\xA9</h2>", 2000) + "<h1>last</h1>", true},
      {"an HTML deck",
       "<div class=slides>" + repeat("<section id=s><h2>T\xC3\xA9</h2><p data-topic=t.1>a \"b\"</p></section>", 500) +
           "<section></section></div>",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string whole = json::write(c.html ? html_outline(c.page) : markdown_outline(c.page));
    // The row of 5000 headings still needs more than one part at the largest size: a heading takes
    // at least 39 bytes with its comma, and 5000 of them make 195,000, more than 131,072.
    for (const std::size_t want : {std::size_t{1}, std::size_t{100}, std::size_t{4096}, std::size_t{131072}}) {
      // A new writer for each size, since one that has reached its end gives nothing more.
      std::unique_ptr<OutlineText> text = c.html ? html_outline_text(c.page) : markdown_outline_text(c.page);
      EXPECT_EQ(text->size(), whole.size());
      std::string written, part;
      for (;;) {
        // Emptied before the call, so that a part still empty after it means the end; without this
        // the loop would not stop.
        part.clear();
        text->write_some(part, want);
        if (part.empty()) break;
        written += part;
        // Once the last part is added, written is as long as whole, so the lower bound is skipped
        // for that part, which may be shorter than asked.
        if (written.size() < whole.size()) {
          EXPECT_GE(part.size(), want) << "at " << written.size();
        }
        // 600 bytes is the room for the one heading or slide that may run past the amount asked:
        // with want at 1, a part may have up to 601.
        EXPECT_LE(part.size(), want + 600) << "at " << written.size();
      }
      // Compared as a truth value, so a failure names the part size and does not print two texts
      // that can run past 195,000 bytes.
      EXPECT_TRUE(written == whole) << "in parts of " << want;
      part.clear();
      // One more call after the empty part that ended the loop; the end has to hold and not start
      // the text again.
      text->write_some(part, want);
      EXPECT_TRUE(part.empty());
    }
  }
}

TEST(BoardOutline, SlidesInReadingOrder) {
  struct Case {
    const char* name;
    // Frames are grouped in rows by their vertical extents, then read left to right within a row.
    // Left at 50 to 150 and Right at 0 to 100 overlap and share a row, so the smaller x comes
    // first; Low at 100 to 200 only touches Top at 0 to 100 and goes below it, though Top lies
    // further right.
    std::vector<json::Value> elements;
    // A frame with negative sizes covers the area up and left of its point: B at 300, 100 with
    // -100, -100 spans 200 to 300 across and 0 to 100 down, so it shares the row of A and follows
    // it.
    std::string slides;
  } cases[] = {
      {"no frames", elements({R"({"id":"t","type":"text","x":0,"y":0,"width":1,"height":1,"version":1})"}), ""},
      {"three in a row then one below",
       elements({frame("c", 200, 0, 100, 100, R"(,"name":"C")"), frame("a", 0, 0, 100, 100, R"(,"name":"A")"),
                 frame("d", 0, 300, 100, 100, R"(,"name":"D")"), frame("b", 100, 0, 100, 100, R"(,"name":"B")")}),
       "A|\nB|\nC|\nD|\n"},
      {"overlapping extents form one row, left to right",
       elements({frame("l", 0, 50, 100, 100, R"(,"name":"Left")"),
                 frame("r", 300, 0, 100, 100, R"(,"name":"Right")")}),
       "Left|\nRight|\n"},
      {"touching frames start a new row",
       elements({frame("low", 0, 100, 100, 100, R"(,"name":"Low")"),
                 frame("top", 500, 0, 100, 100, R"(,"name":"Top")")}),
       "Top|\nLow|\n"},
      {"negative sizes read as rectangles",
       elements({frame("b", 300, 100, -100, -100, R"(,"name":"B")"), frame("a", 0, 0, 100, 100, R"(,"name":"A")")}),
       "A|\nB|\n"},
      {"deleted, zero-width and heightless frames are no slides",
       elements({frame("a", 0, 0, 100, 100, R"(,"isDeleted":true)"), frame("b", 0, 0, 0, 100),
                 R"({"id":"c","type":"frame","x":0,"y":0,"width":10,"version":1,"name":"C"})",
                 frame("d", 0, 0, 10, 10, R"(,"isDeleted":null,"name":"D")")}),
       "D|\n"},
      {"titles collapsed and cut; null when empty or missing",
       elements({frame("a", 0, 0, 10, 10, R"(,"name":"  Big \n  idea ")"), frame("b", 20, 0, 10, 10),
                 frame("c", 40, 0, 10, 10, R"(,"name":"   ")"), frame("d", 60, 0, 10, 10, R"(,"name":7)")}),
       "Big idea|\nnull|\nnull|\nnull|\n"},
      {"texts by frameId, by their container's frameId, never by geometry",
       elements({frame("f", 0, 0, 500, 500, R"(,"name":"F")"),
                 R"({"id":"t1","type":"text","x":1,"y":1,"width":1,"height":1,"version":1,"frameId":"f","text":"own"})",
                 R"({"id":"box","type":"rectangle","x":1,"y":1,"width":1,"height":1,"version":1,"frameId":"f"})",
                 R"({"id":"t2","type":"text","x":1,"y":1,"width":1,"height":1,"version":1,"containerId":"box","text":"bound"})",
                 R"({"id":"t3","type":"text","x":1,"y":1,"width":1,"height":1,"version":1,"text":"over it"})"}),
       "F|own,bound\n"},
      {"labels: originalText first, collapsed, empty ones left out",
       elements({frame("f", 0, 0, 10, 10),
                 R"({"id":"t1","type":"text","x":0,"y":0,"width":1,"height":1,"version":1,"frameId":"f","text":"wrapped te-\nxt","originalText":"wrapped text"})",
                 R"({"id":"t2","type":"text","x":0,"y":0,"width":1,"height":1,"version":1,"frameId":"f","text":"  two   words \t"})",
                 R"({"id":"t3","type":"text","x":0,"y":0,"width":1,"height":1,"version":1,"frameId":"f","text":"  "})",
                 R"({"id":"t4","type":"text","x":0,"y":0,"width":1,"height":1,"version":1,"frameId":"f","isDeleted":true,"text":"gone"})"}),
       "null|wrapped text,two words\n"},
      {"a text in two frames through itself and its container",
       elements({frame("f", 0, 0, 10, 10, R"(,"name":"F")"), frame("g", 20, 0, 10, 10, R"(,"name":"G")"),
                 R"({"id":"box","type":"rectangle","x":0,"y":0,"width":1,"height":1,"version":1,"frameId":"g"})",
                 R"({"id":"t","type":"text","x":0,"y":0,"width":1,"height":1,"version":1,"frameId":"f","containerId":"box","text":"both"})"}),
       "F|both\nG|both\n"},
      {"once for itself and its container in one frame; a deleted container, a frame that is no slide and a "
       "frameId that is no string place nothing",
       elements({frame("f", 0, 0, 10, 10, R"(,"name":"F")"), frame("z", 0, 50, 0, 10),
                 R"({"id":"box","type":"rectangle","x":0,"y":0,"width":1,"height":1,"version":1,"frameId":"f"})",
                 R"({"id":"gone","type":"rectangle","x":0,"y":0,"width":1,"height":1,"version":1,"frameId":"f","isDeleted":true})",
                 R"({"id":"t1","type":"text","x":0,"y":0,"width":1,"height":1,"version":1,"frameId":"f","containerId":"box","text":"one"})",
                 R"({"id":"t2","type":"text","x":0,"y":0,"width":1,"height":1,"version":1,"containerId":"gone","text":"two"})",
                 R"({"id":"t3","type":"text","x":0,"y":0,"width":1,"height":1,"version":1,"frameId":"z","text":"three"})",
                 R"({"id":"t4","type":"text","x":0,"y":0,"width":1,"height":1,"version":1,"frameId":7,"text":"four"})"}),
       "F|one\n"},
      {"two frames of one id each hold the text",
       elements({frame("f", 0, 0, 10, 10, R"(,"name":"A")"), frame("f", 20, 0, 10, 10, R"(,"name":"B")"),
                 R"({"id":"t","type":"text","x":0,"y":0,"width":1,"height":1,"version":1,"frameId":"f","text":"x"})"}),
       "A|x\nB|x\n"},
  };
  // A text belongs to a slide through its own frameId or that of its container, so it may stand in
  // two slides, but just once in each. Lying over a frame is not enough, and a deleted container
  // passes nothing on.
  for (const auto& c : cases) EXPECT_EQ(slides_of(c.elements), c.slides) << c.name;
}

TEST(OutlineView, PicksTheOutlineByKind) {
  test::Surface doc("markdown");
  {
    auto txn = doc.doc.write_txn();
    // Several roots share one document, so the kinds below have to pick their own: markdown, html
    // or elements.
    get_or_create_text_root(txn, "markdown")->insert(txn, 0, "# Intro\ntext\n## Plan");
    get_or_create_text_root(txn, "html")->insert(txn, 0, "<h1>Page</h1>");
    auto map = get_root_map(txn, "elements");
    insert_json(txn, *map, "f", J(frame("f", 0, 0, 10, 10, R"(,"name":"Only")")));
    // Gives no slide, as its key differs from its id; the next has x as a string and gives none
    // either.
    insert_json(txn, *map, "bad", J(frame("other-id", 20, 0, 10, 10, R"(,"name":"Mislabelled")")));
    insert_json(txn, *map, "odd", J(R"({"id":"odd","type":"frame","x":"0","y":0,"width":9,"height":9,"version":1})"));
    // Texts come in board order: string "index" first, by index, then by id.
    const char* texts[][3] = {{"t-a", "null", "no index, id a"}, {"t-b", R"("a1")", "a1"},
                              {"t-c", R"("a0")", "a0"}, {"t-0", "7", "malformed index"}};
    // index is JSON text put in as it is, so null and 7 stay bare and "a1" brings its own quotes.
    // The element whose index is 7 is left out altogether, not sorted last, which is why its text
    // is in no expected value.
    for (auto& [id, index, text] : texts) {
      insert_json(txn, *map, id,
                  J(fill(R"({"id":"{}","type":"text","x":0,"y":0,"width":1,"height":1,"version":1,"index":{},)"
                         R"("frameId":"f","text":"{}"})",
                         id, index, text)));
    }
  }
  struct Case {
    // readme and a kind with a suffix, such as markdown-0000zzzz, read the same root as plain
    // markdown, hence the same value; html-ab12cd34 does so for html.
    const char* kind;
    const char* value;
  } cases[] = {
      {"markdown",
       R"({"headings":[{"level":1,"line":1,"n":1,"title":"Intro"},{"level":2,"line":3,"n":2,"title":"Plan"}],"kind":"doc"})"},
      {"readme", R"({"headings":[{"level":1,"line":1,"n":1,"title":"Intro"},{"level":2,"line":3,"n":2,"title":"Plan"}],"kind":"doc"})"},
      {"markdown-0000zzzz",
       R"({"headings":[{"level":1,"line":1,"n":1,"title":"Intro"},{"level":2,"line":3,"n":2,"title":"Plan"}],"kind":"doc"})"},
      {"html", R"({"headings":["Page"],"kind":"page"})"},
      {"html-ab12cd34", R"({"headings":["Page"],"kind":"page"})"},
      {"board", R"({"kind":"board","slides":[{"n":1,"texts":["a0","a1","no index, id a"],"title":"Only"}]})"},
  };
  for (const auto& c : cases) {
    auto value = read_view(doc.doc, c.kind, std::nullopt, "outline", J("{}"));
    ASSERT_TRUE(value) << c.kind << ": " << value.error().message;
    EXPECT_EQ(W(*value), c.value) << c.kind;
    // The outline written as text, where it is, is the same.
    if (std::string_view(c.kind) == "board") {
      // The board's outline comes only as a value, so there is no text form to compare.
      EXPECT_FALSE(writes_outline_view(c.kind));
      continue;
    }
    ASSERT_TRUE(writes_outline_view(c.kind)) << c.kind;
    std::string written;
    write_outline_view(doc.doc, c.kind, written);
    EXPECT_EQ(written, c.value) << c.kind;
  }
  for (const char* kind : {"sheet", "kanban", "composer"}) EXPECT_FALSE(writes_outline_view(kind)) << kind;
  // A document without the roots outlines as empty, and reading created none.
  ycrdt::Doc empty(test::client(2));
  // A missing root still gives the full shape of its kind with an empty list, not null or an
  // error.
  EXPECT_EQ(W(*read_view(empty, "markdown", std::nullopt, "outline", J("{}"))), R"({"headings":[],"kind":"doc"})");
  EXPECT_EQ(W(*read_view(empty, "html", std::nullopt, "outline", J("{}"))), R"({"headings":[],"kind":"page"})");
  EXPECT_EQ(W(*read_view(empty, "board", std::nullopt, "outline", J("{}"))), R"({"kind":"board","slides":[]})");
  EXPECT_FALSE(empty.root("markdown"));
  EXPECT_FALSE(empty.root("elements"));
}

}  // namespace
}  // namespace qm::surfaces
