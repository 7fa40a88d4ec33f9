// The HTML outline and its character references: pages and decks, the
// tokeniser's tolerance of broken markup, skipped elements, topics, and a
// deeply nested page whose outline must not copy its text per level.
#include "qm/surfaces/html.hpp"
#include "test_util.hpp"

namespace qm::surfaces {
namespace {

using test::W;

// The rows go through both the value and the writer. They all give a page, since none has a slide
// class or a section inside a slides container.
TEST(HtmlOutline, Pages) {
  const std::string long_heading = "<h1>" + std::string(85, 'y') + "</h1>";
  struct Case {
    const char* name;
    std::string html;
    const char* headings;  // the "headings" array of a page outline
  } cases[] = {
      {"empty text", "", "[]"},
      {"headings with a reference", "<h1>Intro</h1><h2>Plan &amp; scope</h2>", R"(["Intro","Plan & scope"])"},
      {"inside a body", "<body><h1>Intro</h1><h2>Plan &amp; scope</h2></body>", R"(["Intro","Plan & scope"])"},
      {"text outside every element is dropped", "loose<h1>In</h1>", R"(["In"])"},
      {"h4 is no heading", "<h4>Four</h4><h3>Three</h3>", R"(["Three"])"},
      {"an unclosed heading gives nothing", "<h1>Open", "[]"},
      {"a child's text joins with a space", "<h1>Hel<b>lo</b></h1>", R"(["Hel lo"])"},
      {"cut to 80 characters", long_heading, "[\"" "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy" "\"]"},
      {"white space collapsed", "<h2>\n  Many \t spaces&nbsp;here  </h2>", R"(["Many spaces here"])"},
      {"an empty heading is skipped", "<h1> <b></b> </h1><h1>x</h1>", R"(["x"])"},
      {"a lone < is text", "<h1>a < b</h1>", R"(["a < b"])"},
      {"a < at the very end is text", "<h1>a</h1><", R"(["a"])"},
      {"script text never counts, end tag in any case", "<h1>a<script>x</h1>\"</SCRIPT>b</h1>",
       R"(["a b"])"},
      {"style, svg, template, noscript are skipped",
       "<h1>k<style>s</style><svg><text>t</text></svg><template>u</template><noscript>v</noscript>!</h1>",
       R"(["k !"])"},
      {"a void element is never pushed", "<h1>a<br>b<img src=x></h1>", R"(["a b"])"},
      {"a self-closing element closes at once", "<h1>a<span/>b</h1>", R"(["a b"])"},
      {"an unterminated comment stops the scan", "<h1>kept</h1><!-- <h1>lost</h1>", R"(["kept"])"},
      {"a closed comment is skipped", "<h1>a<!-- <b>x</b> -->b</h1>", R"(["a b"])"},
      {"declarations and processing instructions", "<!DOCTYPE html><?xml x?><h1>t</h1>", R"(["t"])"},
      {"an unterminated declaration stops the scan", "<h1>t</h1><!DOCTYPE", R"(["t"])"},
      {"a stray end tag closes every open element", "<div><h1>A</h1><h2>B</p>", R"(["A","B"])"},
      {"an end tag that starts with no letter closes nothing", "<h1>a</ h1>b</h1>", R"(["a b"])"},
      {"an unterminated end tag stops the scan", "<h1>a</h1><h2>b</h2", R"(["a"])"},
      {"end tag name stops at a blank or slash", "<h1>a</h1 junk><h2>b</h2/>", R"(["a","b"])"},
      {"tag names in any case", "<H1>Up</h1><h2>Low</H2>", R"(["Up","Low"])"},
      {"an unterminated tag turns the rest into text", "<h1>a<b class=\"x>y &amp; z", "[]"},
      {"attribute edge cases do not end the tag early", "<h1 a=\">\" b='>' c=d/e f = g h>x</h1>", R"(["x"])"},
      {"an unquoted value keeps its slash", "<h1 a=b/>x</h1>", R"(["x"])"},
      {"a self-closing open tag closes at once", "<h1 a=b />x</h1>", "[]"},
  };
  for (const auto& c : cases) {
    const json::Value outline = html_outline(c.html);
    EXPECT_EQ(W(*outline.find("kind")), "\"page\"") << c.name;
    EXPECT_EQ(W(*outline.find("headings")), c.headings) << c.name;
    std::string written;
    // Compared with the value just built and not with a literal, so a rule changed in only one of
    // the two paths fails here even where the row's own headings still match.
    write_html_outline(c.html, written);
    EXPECT_EQ(written, W(outline)) << c.name << ": written as text";
  }
}

// A page turns into a deck when it holds an element with the class slide, or a section whose
// parent has the class slides. Headings and topics outside such elements are dropped.
TEST(HtmlOutline, Decks) {
  struct Case {
    const char* name;
    const char* html;
    // The array as JSON text, members in alphabetical order. Topics are listed as their elements
    // close: in the row of nested topics the b element ends first and gives "goals", then p gives
    // "Our goals", then the slide's own div gives the same text under "whole".
    const char* slides;
  } cases[] = {
      {"sections of a slides container",
       "<div class=\"slides\"><section id=a><h2>One</h2></section><section><h2>Two</h2></section></div>",
       R"([{"id":"a","n":1,"title":"One","topics":[]},{"id":null,"n":2,"title":"Two","topics":[]}])"},
      {"class slide anywhere; an empty id stays empty",
       "<main><div class='x slide' id=''><h1>T</h1></div></main>", R"([{"id":"","n":1,"title":"T","topics":[]}])"},
      {"an id without a value is null; the last id counts",
       "<div class=slide id><h1>A</h1></div><div class=slide id=1 id=2></div>",
       R"([{"id":null,"n":1,"title":"A","topics":[]},{"id":"2","n":2,"title":null,"topics":[]}])"},
      {"first heading closed is the title, the second is nothing",
       "<section class=slide><h3>First</h3><h1>Second</h1></section><h1>Page</h1>",
       R"([{"id":null,"n":1,"title":"First","topics":[]}])"},
      {"an empty heading leaves the title open", "<div class=slide><h1> </h1><h2>Real</h2></div>",
       R"([{"id":null,"n":1,"title":"Real","topics":[]}])"},
      {"a nested slide class starts no new slide",
       "<div class=slide><h1>Outer</h1><div class=slide><h2>Inner</h2></div></div>",
       R"([{"id":null,"n":1,"title":"Outer","topics":[]}])"},
      {"topics in closing order, with the slide element itself",
       "<div class=slide data-topic=whole><p data-topic=goals>Our <b data-topic=b.1>goals</b></p></div>",
       R"([{"id":null,"n":1,"title":null,"topics":[{"text":"goals","topic":"b.1"},{"text":"Our goals","topic":"goals"},{"text":"Our goals","topic":"whole"}]}])"},
      {"empty, quoted and valueless topics add nothing",
       "<div class=slide><p data-topic=''>a</p><p data-topic=\"it's\">b</p><p data-topic>c</p></div>",
       R"([{"id":null,"n":1,"title":null,"topics":[]}])"},
      {"references decoded in attribute values",
       "<div class=\"slide\" id=\"a&amp;b\"><p data-topic=\"x&#46;y\">t</p></div>",
       R"([{"id":"a&b","n":1,"title":null,"topics":[{"text":"t","topic":"x.y"}]}])"},
      {"a topic outside every slide adds nothing, the page headings are dropped",
       "<h1>Page</h1><p data-topic=lost>x</p><div class=slide></div>",
       R"([{"id":null,"n":1,"title":null,"topics":[]}])"},
  };
  for (const auto& c : cases) {
    const json::Value outline = html_outline(c.html);
    // An assertion, because a page outline has no slides member for the next line to read. It
    // leaves the whole test, so later rows and the no_decks table do not run after such a failure.
    ASSERT_EQ(W(*outline.find("kind")), "\"deck\"") << c.name << ": " << W(outline);
    EXPECT_EQ(W(*outline.find("slides")), c.slides) << c.name;
    // The two kinds do not mix: a deck has no headings member at all, not even an empty one,
    // although the last row has a heading outside its slide.
    EXPECT_EQ(outline.find("headings"), nullptr) << c.name;
    std::string written;
    write_html_outline(c.html, written);
    EXPECT_EQ(written, W(outline)) << c.name << ": written as text";
  }
  // Near misses, each with the one heading S, so a single expected outline serves them all.
  // Comparing the whole object also shows that no slides member slipped in.
  struct NoDeck {
    const char* name;
    const char* html;
  } no_decks[] = {
      {"a section whose parent lacks the slides class", "<div class=other><section><h1>S</h1></section></div>"},
      {"class names are case-sensitive", "<div class=Slide><h1>S</h1></div>"},
      {"a slides class on the section itself", "<section class=slides><h1>S</h1></section>"},
  };
  for (const auto& c : no_decks) EXPECT_EQ(W(html_outline(c.html)), R"({"headings":["S"],"kind":"page"})") << c.name;
}

// Each level's text holds the whole page below it; copying it per level
// would take time and memory quadratic in the nesting. The outline must
// still see the text of every level.
TEST(HtmlOutline, DeepNestingKeepsEveryLevelsText) {
  std::string html = "<div class=slide>";
  for (int i = 0; i < 200; ++i) html += "<h1 data-topic=t" + std::to_string(i) + ">";
  // Two runs of 1,048,576 blanks around four letters make about 2 MiB of raw text. Kept once per
  // level it would come to about 400 MiB for 200 levels, while the collapsed result is four
  // characters.
  html += std::string(1 << 20, ' ') + "deep" + std::string(1 << 20, ' ');
  for (int i = 0; i < 200; ++i) html += "</h1>";
  html += "</div>";
  const json::Value outline = html_outline(html);
  const json::Value& slide = (*outline.find("slides")->as_array())[0];
  EXPECT_EQ(W(*slide.find("title")), "\"deep\"");
  // The size is asserted before index 199 is read. Topics come in closing order, so t199 is first
  // and the outermost t0 is last.
  ASSERT_EQ(slide.find("topics")->as_array()->size(), 200u);
  EXPECT_EQ(W((*slide.find("topics")->as_array())[199]), R"({"text":"deep","topic":"t0"})");
}

// Text is gathered only while an open heading or topic can still show it:
// an inner heading that fills its 80 characters must not starve an outer
// one, nor a topic that opens after it.
TEST(HtmlOutline, DisplayTextsAcrossLevelsStayWhole) {
  const std::string words40 = "aaaaaaaaa bbbbbbbbb ccccccccc ddddddddd";  // 39 characters
  const std::string html = "<div class=slide><p data-topic=outer>lead <h1>" + words40 + " " + words40 + " " + words40 +
                           "</h1><span data-topic=after>tail &amp; end</span></p></div>";
  // Held by value, as the outline it is taken from is a temporary that is gone at the end of this
  // statement; a reference would dangle.
  const json::Value slide = (*html_outline(html).find("slides")->as_array())[0];
  // Three copies with blanks between are 39 + 1 + 39 + 1 + 39 = 119 characters. The first 80 end
  // right after the second blank, so the expected title keeps that blank at its end: the cut text
  // is not trimmed again.
  const std::string eighty = (words40 + " " + words40 + " " + words40).substr(0, 80);
  EXPECT_EQ(W(*slide.find("title")), "\"" + eighty + "\"");
  // The topic "after" closes before "outer" and so comes first. For "outer", the lead and two
  // copies are 5 + 39 + 1 + 39 = 84 characters, so the cut drops the last four letters.
  EXPECT_EQ(W(*slide.find("topics")),
            "[{\"text\":\"tail & end\",\"topic\":\"after\"},{\"text\":\"" +
                ("lead " + words40 + " " + words40).substr(0, 80) + "\",\"topic\":\"outer\"}]");
}

// Numeric references work without the closing semicolon and with x in either case; named ones need
// the semicolon and the exact case. Whatever is not recognised stays in the output unchanged,
// ampersand included.
TEST(HtmlEntities, Decoding) {
  struct Case {
    const char* in;
    // Numbers that are no character become U+FFFD: zero, the surrogate D800, 110000, which is one
    // past the last code point, and values too large for 32 or 64 bits. Decoding is a single pass,
    // so the row with amp written twice gives a reference as text and not a bare ampersand.
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"&#65;&#x41;&#X41", "AAA"},
      {"&#65x", "Ax"},
      {"&#0;|&#xD800;|&#x110000;|&#99999999999;", "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"},
      {"&#xFFFFFFFFFFFFFFFFFFFF;", "\xEF\xBF\xBD"},
      {"&#;|&#x;|&#xg", "&#;|&#x;|&#xg"},
      {"&amp|&AMP;|&nope;|&", "&amp|&AMP;|&nope;|&"},
      {"&amp;amp;", "&amp;"},
      {"&&lt;", "&<"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&nbsp;&copy;&reg;&times;&middot;", "\xC2\xA0\xC2\xA9\xC2\xAE\xC3\x97\xC2\xB7"},
      {"&trade;&bull;&euro;&mdash;&ndash;", "\xE2\x84\xA2\xE2\x80\xA2\xE2\x82\xAC\xE2\x80\x94\xE2\x80\x93"},
      {"&lsquo;&rsquo;&ldquo;&rdquo;&hellip;", "\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\xA6"},
      {"&#128512;", "\xF0\x9F\x98\x80"},
      {"&#x1F600;;", "\xF0\x9F\x98\x80;"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_entities(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qm::surfaces
