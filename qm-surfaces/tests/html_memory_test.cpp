// The HTML outline's memory on deeply nested markup, counted: this program
// replaces the global allocation functions with counting ones, and each case
// checks the most the outline held at once beyond what was live before it.
// A stack of open elements of a record each took tens of bytes per level,
// 60 times the page for ten million nested <b>; the outline must stay within
// three times the page (four with the page itself), however the nesting
// goes.
#include "qm/json/write.hpp"
#include "qm/surfaces/html.hpp"
#include "qm/surfaces/outline.hpp"
#include "test_util.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// Each block carries its size in a 16-byte header (which keeps the
// alignment malloc gives).
void* counted_alloc(std::size_t n) {
  void* base = std::malloc(n + 16);
  if (base == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(base) = n;
  const std::size_t now = live_bytes += n;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(base) + 16;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  void* base = static_cast<char*>(p) - 16;
  live_bytes -= *static_cast<std::size_t*>(base);
  std::free(base);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace qm::surfaces {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(HtmlOutlineMemory, DeepNestingCostsAFewBytesPerLevel) {
  constexpr std::size_t levels = 200000;
  struct Case {
    const char* what;
    std::string html;
  } cases[] = {
      {"nested <b>, never closed", repeat("<b>", levels) + "deep"},
      {"nested <div>, closed", repeat("<div>", levels) + "deep" + repeat("</div>", levels)},
      {"alternating names", repeat("<b><I>", levels / 2) + "deep" + repeat("</i></B>", levels / 2)},
      {"nested headings, each with a word", repeat("<h1>a", levels)},
      {"nested topics in a slide", "<div class=slide>" + repeat("<b data-topic=t>", levels)},
      {"nested slides containers", repeat("<div class=\"slides x\">", levels) + "<section>s"},
      {"nested skipped elements", repeat("<svg>", levels) + "deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = live_bytes.load();
    peak_bytes = before;
    const json::Value outline = html_outline(c.html);
    const std::size_t extra = peak_bytes.load() - before;
    EXPECT_LE(extra, 3 * c.html.size()) << extra << " bytes for " << c.html.size();
    EXPECT_NE(outline.find("kind"), nullptr);
  }
}

// An outline written as its reply's text holds, beyond the text it
// writes, little more than the buffer's growth: the shapes where the
// outline is largest beside its page (a heading on every short line, flat
// and nested HTML headings). One value per heading took 178 times a text of
// "# x" lines.
TEST(OutlineMemory, WrittenOutlinesHoldLittleBeyondTheirText) {
  constexpr std::size_t lines = 100000;
  struct Case {
    const char* what;
    std::string page;
    bool html;
  } cases[] = {
      {"a markdown heading on every line", repeat("# x\n", lines), false},
      {"markdown headings among prose", repeat("## Plans for the week\nsome words of prose here\n", lines / 4), false},
      {"flat HTML headings", repeat("<h1>x</h1>", lines), true},
      {"nested closed HTML headings", repeat("<div><h2>x</h2>", lines) + repeat("</div>", lines), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    const std::size_t before = live_bytes.load();
    peak_bytes = before;
    if (c.html)
      write_html_outline(c.page, out);
    else
      write_markdown_outline(c.page, out);
    const std::size_t extra = peak_bytes.load() - before;
    EXPECT_LE(extra, out.size() + 2 * c.page.size()) << extra << " bytes for an outline of " << out.size();
    EXPECT_EQ(out, json::write(c.html ? html_outline(c.page) : markdown_outline(c.page)));
  }
}

// An outline written a part at a time, as a large reply is sent, holds its
// source (the markdown text, which it keeps, or what the HTML scan kept)
// and about a part, however many times its text the outline is: for "# x"
// lines the outline is twelve times the text. A deck kept a value per
// slide and per topic: ten times a deck of short slides.
TEST(OutlineMemory, OutlinesWrittenInPartsHoldTheirSourceAndAPart) {
  constexpr std::size_t lines = 100000;
  constexpr std::size_t PART = 128 * 1024;
  struct Case {
    const char* what;
    std::string page;
    bool html;
  } cases[] = {
      {"a markdown heading on every line", repeat("# x\n", lines), false},
      {"flat HTML headings", repeat("<h1>x</h1>", lines), true},
      {"nested closed HTML headings", repeat("<div><h2>x</h2>", lines) + repeat("</div>", lines), true},
      {"a deck of short slides with topics", repeat("<div class=slide data-topic=t><h1>x</h1></div>", lines / 4),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t outline_size = json::write(c.html ? html_outline(c.page) : markdown_outline(c.page)).size();
    std::string part;
    part.reserve(2 * PART);
    const std::size_t before = live_bytes.load();
    peak_bytes = before;
    std::size_t written = 0;
    {
      std::unique_ptr<OutlineText> text = c.html ? html_outline_text(c.page) : markdown_outline_text(c.page);
      for (;;) {
        part.clear();
        text->write_some(part, PART);
        if (part.empty()) break;
        written += part.size();
      }
    }
    const std::size_t extra = peak_bytes.load() - before;
    EXPECT_EQ(written, outline_size);
    EXPECT_LE(extra, 3 * c.page.size()) << extra << " bytes for an outline of " << outline_size;
  }
}

}  // namespace
}  // namespace qm::surfaces
