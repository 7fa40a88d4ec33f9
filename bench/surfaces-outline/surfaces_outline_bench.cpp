// Times the outline of large pages as the read view computes it: the
// outline alone (html_outline, markdown_outline over the text) and the whole
// "outline" view (reading the root text out of the document, then the
// outline). Pages:
//   - a 2 MB HTML deck: 400 slides with headings, paragraphs, lists,
//     topics, inline markup, entities, a script and a style;
//   - a 2 MB HTML page nested 200 elements deep, every level a heading or a
//     topic holding the text of everything below it;
//   - a 1 MB Doc: markdown with headings, prose and fenced code.
// Prints the median and the 90th percentile of each over the runs. Then the
// outline alone of two deeply nested pages (30 MB of ten million nested
// <b>, 10 MB of nested <div>), a few runs each, with the most memory one
// outline took on top of its text (the rise of the peak resident size,
// VmHWM, which is reset before each run, once freed memory has been handed
// back). Last, the same for the reply text of the outline view of 10 MB
// pages whose outline is widest beside them ("# x" lines, flat and nested
// HTML headings), built as a value, written whole as it is found, and
// written from a copy of the text 128 KiB at a time (as a large reply is
// pulled by the socket).
//
//   surfaces-outline-bench [runs=30] [deep runs=3]
#include "qm/json/write.hpp"
#include "qm/platform/process.hpp"
#include "qm/surfaces/html.hpp"
#include "qm/surfaces/outline.hpp"
#include "qm/surfaces/views.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string prose =
    "The quick brown fox jumps over the lazy dog near the river bank, and the caf\xC3\xA9 owner waves. ";

std::string html_deck(std::size_t bytes) {
  std::string s = "<!DOCTYPE html><html><head><style>.slide{color:red}</style><script>var a = 1 < 2;</script>"
                  "</head><body><div class=\"slides\">";
  for (int n = 0; s.size() < bytes; ++n) {
    s += "<section id=\"s" + std::to_string(n) + "\" data-topic=\"slide." + std::to_string(n) + "\">";
    s += "<h2>Slide " + std::to_string(n) + " &mdash; <em>plans</em> &amp; goals</h2>";
    for (int p = 0; p < 8; ++p) {
      s += "<p data-topic=\"t" + std::to_string(p) + "\">" + prose + "<b>bold</b> " + prose + "</p>\n";
    }
    s += "<ul><li>one</li><li>two &#8212; three</li></ul><img src=\"x.png\" alt=\"x\"><br></section>\n";
  }
  return s + "</div></body></html>";
}

std::string html_nested(std::size_t bytes, int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    const std::string name = i % 2 ? "h1" : "div";
    open += "<" + name + " data-topic=\"level" + std::to_string(i) + "\">level " + std::to_string(i) + " ";
    close = "</" + name + ">" + close;
  }
  std::string s = "<div class=\"slide\">" + open;
  while (s.size() + close.size() < bytes) s += "<p>" + prose + "</p>\n";
  return s + close + "</div>";
}

std::string markdown_doc(std::size_t bytes) {
  std::string s;
  for (int n = 0; s.size() < bytes; ++n) {
    s += (n % 5 == 0 ? "# Chapter " : "## Section ") + std::to_string(n) + " ##\n\n";
    for (int p = 0; p < 6; ++p) s += prose + prose + "\n";
    s += "\n```cpp\n# not a heading\nint x = 1;\n```\n\n";
  }
  return s;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `count` open tags, never closed, then a word.
std::string html_deep(const std::string& open, std::size_t count) {
  std::string s;
  s.reserve(open.size() * count + 4);
  for (std::size_t i = 0; i < count; ++i) s += open;
  return s + "deep";
}

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"); 0 when unreadable.
double status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) * 1024.0;
  }
  return 0;
}

// Hands freed memory back (so that the outline cannot reuse pages freed
// before it unseen), then resets the peak resident size to the current one.
void reset_peak() {
  qm::platform::release_free_memory();
  std::ofstream("/proc/self/clear_refs") << "5";
}

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-48s median %9.2f ms   p90 %9.2f ms\n", what, v[v.size() / 2], v[v.size() * 9 / 10]);
}

double time_ms(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  struct Page {
    const char* name;
    const char* kind;
    const char* root;
    std::string text;
  } pages[] = {
      {"2 MB HTML deck", "html", "html", html_deck(2 << 20)},
      {"2 MB HTML page nested 200 deep", "html", "html", html_nested(2 << 20, 200)},
      {"1 MB Doc", "markdown", "markdown", markdown_doc(1 << 20)},
  };
  for (const Page& page : pages) {
    ycrdt::DocOptions options;
    options.client_id = 1;
    ycrdt::Doc doc(options);
    {
      auto txn = doc.write_txn();
      txn.doc().get_text(page.root)->insert(txn, 0, page.text);
    }
    const bool html = std::string_view(page.kind) == "html";
    std::size_t items = 0;
    std::vector<double> outline_only, view;
    for (int r = 0; r < runs; ++r) {
      qm::json::Value v;
      outline_only.push_back(time_ms([&] {
        v = html ? qm::surfaces::html_outline(page.text) : qm::surfaces::markdown_outline(page.text);
      }));
      items = qm::json::write(v).size();
      view.push_back(time_ms([&] {
        auto v = qm::surfaces::read_view(doc, page.kind, std::nullopt, "outline", qm::json::Value::object());
        if (!v) std::abort();
      }));
    }
    std::printf("%s: %zu bytes, outline JSON %zu bytes\n", page.name, page.text.size(), items);
    report("  outline of the text", outline_only);
    report("  \"outline\" view (text read from the document)", view);
  }

  const int deep_runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  struct Deep {
    const char* name;
    std::string text;
  } deep[] = {
      {"30 MB HTML page of 10 M nested <b>", html_deep("<b>", 10000000)},
      {"10 MB HTML page of nested <div>", html_deep("<div>", 2000000)},
  };
  for (const Deep& page : deep) {
    std::vector<double> times, peaks;
    for (int r = 0; r < deep_runs; ++r) {
      reset_peak();
      const double before = status_bytes("VmRSS");
      times.push_back(time_ms([&] { qm::surfaces::html_outline(page.text); }));
      peaks.push_back((status_bytes("VmHWM") - before) / 1048576.0);
    }
    std::printf("%s: %zu bytes\n", page.name, page.text.size());
    report("  outline of the text", times);
    std::sort(peaks.begin(), peaks.end());
    std::printf("  %-46s median %9.1f MiB (%.2f times the text)\n", "peak resident rise", peaks[peaks.size() / 2],
                peaks[peaks.size() / 2] * 1048576.0 / static_cast<double>(page.text.size()));
  }

  // The "outline" view's reply text of pages whose outline is widest beside
  // them, from the document: as a value then written (read_view), and
  // written as it is found (write_outline_view: the source copied, then its outline written).
  struct Wide {
    const char* name;
    const char* kind;
    const char* root;
    std::string text;
  } wide[] = {
      {"10 MB Doc of \"# x\" lines", "markdown", "markdown", repeat("# x\n", 2500000)},
      {"10 MB HTML page of flat headings", "html", "html", repeat("<h1>x</h1>", 1000000)},
      {"10 MB HTML page of nested closed headings", "html", "html",
       repeat("<div><h2>x</h2>", 500000) + repeat("</div>", 500000)},
  };
  for (const Wide& page : wide) {
    ycrdt::DocOptions options;
    options.client_id = 1;
    ycrdt::Doc doc(options);
    {
      auto txn = doc.write_txn();
      txn.doc().get_text(page.root)->insert(txn, 0, page.text);
    }
    std::printf("%s: %zu bytes\n", page.name, page.text.size());
    enum class Way { value, written, pulled };
    for (const Way way : {Way::value, Way::written, Way::pulled}) {
      std::vector<double> times, peaks;
      std::size_t reply = 0;
      for (int r = 0; r < deep_runs; ++r) {
        reset_peak();
        const double before = status_bytes("VmRSS");
        times.push_back(time_ms([&] {
          std::string out;
          switch (way) {
            case Way::value: {
              auto v = qm::surfaces::read_view(doc, page.kind, std::nullopt, "outline", qm::json::Value::object());
              if (!v) std::abort();
              qm::json::write_to(out, *v);
              reply = out.size();
              break;
            }
            case Way::written:
              qm::surfaces::write_outline_view(doc, page.kind, out);
              reply = out.size();
              break;
            case Way::pulled: {
              // As a large reply is sent: from a copy of the text, a frame's
              // worth at a time into the same window.
              auto text = qm::surfaces::outline_text(qm::surfaces::outline_source(doc, page.kind), page.kind);
              reply = 0;
              for (;;) {
                out.clear();
                text->write_some(out, 128 * 1024);
                if (out.empty()) break;
                reply += out.size();
              }
              break;
            }
          }
        }));
        peaks.push_back((status_bytes("VmHWM") - before) / 1048576.0);
      }
      report(way == Way::value     ? "  as a value, then written"
             : way == Way::written ? "  written as found"
                                   : "  from a copy, 128 KiB at a time",
             times);
      std::sort(peaks.begin(), peaks.end());
      std::printf("  %-46s median %9.1f MiB (%.2f times the text; reply %zu bytes)\n", "peak resident rise",
                  peaks[peaks.size() / 2], peaks[peaks.size() / 2] * 1048576.0 / static_cast<double>(page.text.size()),
                  reply);
    }
  }
  return 0;
}
