// Times comment anchoring in the worst case for a quote search: a 1 MB Doc
// of one repeated character and a quote of that character with a different
// last one, so that every position almost matches. Reports the whole
// anchor_quote call (text assembly, search, positions) with a 2000-character
// quote (the longest a comment takes), the search alone with a 10 KB quote,
// and, for comparison, the plain search that starts a fresh substring search
// one character after each match on growing texts.
//
//   anchors-quote-bench [runs=20]
#include "qm/anchors/anchor.hpp"
#include "qm/surfaces/text_position.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
void time_it(const char* what, int runs, F&& f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    v.push_back(millis(Clock::now() - t0));
  }
  std::sort(v.begin(), v.end());
  std::printf("%-58s median %9.2f ms   p90 %9.2f ms\n", what, v[v.size() / 2], v[v.size() * 9 / 10]);
}

std::size_t plain_search_count(const std::string& text, const std::string& quote) {
  std::size_t n = 0;
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find(quote, from);
    if (at == std::string::npos) return n;
    ++n;
    from = at + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string megabyte(1 << 20, 'a');

  ycrdt::DocOptions options;
  options.client_id = 1;
  ycrdt::Doc doc(options);
  ycrdt::TextRef text = surfaces::ensure_root_text(doc, "markdown").value();
  {
    auto txn = doc.write_txn();
    text.insert(txn, 0, megabyte);
  }
  const std::string near_miss = std::string(1999, 'a') + "b";
  time_it("anchor_quote, 1 MB Doc, 2000-char near miss (not found)", runs, [&] {
    auto txn = doc.read_txn();
    auto r = anchors::anchor_quote(anchors::TextTarget{txn, text, "markdown"}, near_miss, std::nullopt);
    if (r) std::abort();
  });
  const std::string everywhere(2000, 'a');
  time_it("anchor_quote, 1 MB Doc, 2000-char quote found ~10^6 times", runs, [&] {
    auto txn = doc.read_txn();
    auto r = anchors::anchor_quote(anchors::TextTarget{txn, text, "markdown"}, everywhere, 1000);
    if (!r) std::abort();
  });
  time_it("anchor_quote, 1 MB Doc, the same without nth (counts all)", runs, [&] {
    auto txn = doc.read_txn();
    auto r = anchors::anchor_quote(anchors::TextTarget{txn, text, "markdown"}, everywhere, std::nullopt);
    if (r) std::abort();
  });
  const std::string near_miss_10k = std::string(10 * 1024 - 1, 'a') + "b";
  time_it("search alone, 1 MB text, 10 KB near miss", runs, [&] {
    std::size_t n = 0;
    anchors::for_each_occurrence(megabyte, near_miss_10k, [&](std::size_t) { return ++n, true; });
    if (n != 0) std::abort();
  });
  for (std::size_t size : {std::size_t{16} << 10, std::size_t{64} << 10, std::size_t{256} << 10, std::size_t{1} << 20}) {
    const std::string part(size, 'a');
    char label[96];
    std::snprintf(label, sizeof label, "plain search, %zu KB text, 10 KB near miss", size >> 10);
    time_it(label, std::min(runs, 3), [&] {
      if (plain_search_count(part, near_miss_10k) != 0) std::abort();
    });
  }
  return 0;
}
