// Times add_page on an HTML main page that already lists many pages, as an
// edit batch runs it: the adds of one batch in one write transaction, then
// the commit with its update. The listed pages are written straight into the
// "pages" map (the way a peer would have added them over time), so building
// a large list costs nothing here. Rows: a batch of 1 add and a batch of 256
// adds, at 1,000 and at 16,000 pages. Prints the median and the 90th
// percentile of each, per batch and per add.
//
//   surfaces-pages-bench [runs=15]
#include "qm/json/value.hpp"
#include "qm/surfaces/apply.hpp"
#include "qm/surfaces/edit_op.hpp"
#include "qm/surfaces/roots.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Page ids in order: 8 characters of a-z and 0-9.
std::string page_id(std::size_t n) {
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id(8, 'a');
  for (std::size_t i = 8; i-- > 0; n /= 36) id[i] = digits[n % 36];
  return id;
}

// A main page listing `count` pages, a tenth of them nested under the one
// before.
void fill_pages(ycrdt::Doc& doc, std::size_t count) {
  auto txn = doc.write_txn();
  auto pages = txn.doc().get_map("pages");
  for (std::size_t n = 0; n < count; ++n) {
    qm::json::Object record;
    record.emplace("by", qm::json::Value("bench"));
    record.emplace("created", qm::json::Value(static_cast<std::int64_t>(1700000000000 + n)));
    record.emplace("order", qm::json::Value(static_cast<std::int64_t>(n + 1)));
    if (n % 10 == 9) record.emplace("parent", qm::json::Value(page_id(n - 1)));
    record.emplace("title", qm::json::Value("Page " + std::to_string(n)));
    qm::surfaces::insert_json(txn, *pages, page_id(n), qm::json::Value(std::move(record)));
  }
}

void report(const char* what, std::size_t adds, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double median = v[v.size() / 2], p90 = v[v.size() * 9 / 10];
  std::printf("%-36s median %9.2f ms  p90 %9.2f ms  (%8.3f ms per add)\n", what, median, p90,
              median / static_cast<double>(adds));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  struct Case {
    std::size_t pages;
    std::size_t adds;
  } cases[] = {{1000, 1}, {1000, 256}, {16000, 1}, {16000, 256}};
  std::printf("runs: %d\n", runs);
  for (const Case& c : cases) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
      // A fresh list each run, so that every run starts at the same count.
      ycrdt::DocOptions options;
      options.client_id = 1;
      ycrdt::Doc doc(options);
      fill_pages(doc, c.pages);
      std::optional<std::string> post;
      qm::surfaces::EditContext ctx;
      ctx.kind = "html";
      ctx.open_post = &post;
      ctx.now = 1800000000000;
      const auto start = Clock::now();
      auto txn = doc.write_txn();
      for (std::size_t i = 0; i < c.adds; ++i) {
        qm::surfaces::AddPage op{"Added " + std::to_string(i), "bench", std::nullopt};
        if (i % 4 == 3) op.parent = page_id(0);
        if (!qm::surfaces::apply_edit_op(txn, ctx, op)) std::abort();
      }
      auto committed = txn.commit();
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!committed.changed) std::abort();
    }
    char what[64];
    std::snprintf(what, sizeof what, "add_page x%zu at %zu pages", c.adds, c.pages);
    report(what, c.adds, times);
  }
  return 0;
}
