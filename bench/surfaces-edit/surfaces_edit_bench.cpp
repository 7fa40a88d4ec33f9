// Times what the daemon does for one edit request and one read request on a
// large Doc, inside the process (no socket): reading the 100 ops of the
// batch, applying them in one write transaction, committing and encoding the
// update; then the "text" view of the whole Doc and a small "app_state" read.
// Prints the median and the 90th percentile of each over the runs.
//
//   surfaces-edit-bench [runs=50]
#include "qm/json/read.hpp"
#include "qm/surfaces/apply.hpp"
#include "qm/surfaces/edit_op.hpp"
#include "qm/surfaces/views.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-44s median %9.1f us   p90 %9.1f us\n", what, v[v.size() / 2], v[v.size() * 9 / 10]);
}

// 100,000 characters of prose with an emoji every few hundred characters.
std::string big_text() {
  std::string s;
  const std::string line = "The quick brown fox jumps over the lazy dog near the river bank. ";
  std::size_t chars = 0;
  for (int i = 0; chars < 100000; ++i) {
    if (i % 5 == 4) {
      s += "\xF0\x9F\x98\x80 ";
      chars += 2;
    } else {
      s += line;
      chars += line.size();
    }
  }
  return s;
}

// 100 ops: appends, inserts spread over the Doc, and replaces of words.
std::string batch_json(int round) {
  std::string ops = "[";
  for (int i = 0; i < 100; ++i) {
    if (i) ops += ",";
    switch (i % 3) {
      case 0: ops += R"({"op":"append","text":" more )" + std::to_string(round) + R"( \ud83c\udf89"})"; break;
      case 1: ops += R"({"op":"insert","index":)" + std::to_string((i * 997) % 90000) + R"(,"text":"ins"})"; break;
      default: ops += R"({"op":"replace","old":"lazy","new":"sleepy"})"; break;
    }
  }
  return ops + "]";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::vector<double> edit, read_text, read_small;
  const std::string text = big_text();
  for (int r = 0; r < runs; ++r) {
    ycrdt::DocOptions options;
    options.client_id = 1;
    ycrdt::Doc doc(options);
    {
      auto txn = doc.write_txn();
      txn.doc().get_text("markdown")->insert(txn, 0, text);
      auto state = txn.doc().get_map("state");
      state->set(txn, "theme", ycrdt::Any("dark"));
    }
    const auto ops = qm::json::parse(batch_json(r)).value();
    std::optional<std::string> post;

    const auto t0 = Clock::now();
    auto parsed = qm::surfaces::read_edit_ops(*ops.as_array(), "markdown");
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error().message.c_str());
      return 1;
    }
    qm::surfaces::EditContext ctx;
    ctx.kind = "markdown";
    ctx.open_post = &post;
    auto txn = doc.write_txn();
    for (const auto& op : *parsed) {
      if (!qm::surfaces::apply_edit_op(txn, ctx, op)) return 1;
    }
    auto committed = txn.commit();
    const auto t1 = Clock::now();
    if (!committed.changed || committed.update.empty()) return 1;
    edit.push_back(micros(t1 - t0));

    const auto empty = qm::json::Value::object();
    const auto t2 = Clock::now();
    auto v = qm::surfaces::read_view(doc, "markdown", std::nullopt, "text", empty);
    const auto t3 = Clock::now();
    auto s = qm::surfaces::read_view(doc, "html", std::nullopt, "app_state", empty);
    const auto t4 = Clock::now();
    if (!v || !s) return 1;
    read_text.push_back(micros(t3 - t2));
    read_small.push_back(micros(t4 - t3));
  }
  std::printf("runs: %d, Doc of 100000 characters\n", runs);
  report("edit: 100 ops (read, apply, commit, encode)", edit);
  report("read: \"text\" view of the whole Doc", read_text);
  report("read: small \"app_state\" view", read_small);
  return 0;
}
