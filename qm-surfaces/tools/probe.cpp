// qm-surfaces-probe: runs the surfaces over a document given as a Yjs update,
// for the JavaScript interop tests (tests/js/surfaces/).
//
//   qm-surfaces-probe read <kind> <view> [params-json]   < update
//     prints the view's JSON, or {"error": <error body>} with exit code 3
//   qm-surfaces-probe edit <kind> <ops-json> [open-post]  < update
//     applies the batch as the daemon does (read every op first, then one
//     write transaction) with client id 4242 and prints one JSON object:
//     {"caret", "error", "results", "update"}; "update" is the transaction's
//     own update (its new structs and delete set) in hex, "" when nothing
//     changed.
// The update on standard input may be empty (a new document).
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/protocol/error.hpp"
#include "qm/surfaces/apply.hpp"
#include "qm/surfaces/edit_op.hpp"
#include "qm/surfaces/views.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fputs("usage: qm-surfaces-probe read <kind> <view> [params-json] < update\n"
             "       qm-surfaces-probe edit <kind> <ops-json> [open-post] < update\n",
             stderr);
  return 2;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool load(ycrdt::Doc& doc) {
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (in.empty()) return true;
  std::vector<std::uint8_t> bytes(in.begin(), in.end());
  auto r = doc.apply_update(bytes);
  if (!r.ok()) {
    std::fprintf(stderr, "bad update: %s\n", r.error().message.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm;
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  ycrdt::DocOptions options;
  options.client_id = 4242;
  ycrdt::Doc doc(options);
  if (!load(doc)) return 1;

  if (mode == "read") {
    json::Value params = json::Value::object();
    if (argc > 4) {
      auto p = json::parse(argv[4]);
      if (!p) return usage();
      params = *p;
    }
    auto v = surfaces::read_view(doc, argv[2], std::nullopt, argv[3], params);
    if (!v) {
      json::Value out = json::Value::object();
      out.set("error", protocol::error_body_to_json(v.error()));
      std::cout << json::write(out) << "\n";
      return 3;
    }
    std::cout << json::write(*v) << "\n";
    return 0;
  }
  if (mode == "edit") {
    auto ops = json::parse(argv[3]);
    if (!ops || !ops->is_array()) return usage();
    std::optional<std::string> open_post;
    if (argc > 4) open_post = argv[4];
    json::Value out = json::Value::object();
    out.set("caret", nullptr);
    out.set("error", nullptr);
    out.set("results", json::Value::array());
    out.set("update", "");
    auto parsed = surfaces::read_edit_ops(*ops->as_array(), argv[2]);
    if (!parsed) {
      out.set("error", protocol::error_body_to_json(surfaces::edit_op_error_body(parsed.error())));
      std::cout << json::write(out) << "\n";
      return 0;
    }
    surfaces::EditContext ctx;
    ctx.kind = argv[2];
    ctx.open_post = &open_post;
    ctx.now = 0;
    json::Array results;
    bool failed = false;
    auto txn = doc.write_txn();
    for (std::size_t i = 0; i < parsed->size(); ++i) {
      auto r = surfaces::apply_edit_op(txn, ctx, (*parsed)[i]);
      if (!r) {
        out.set("error", protocol::error_body_to_json(protocol::make_error(
                             protocol::ErrorCode::invalid_op, "op " + std::to_string(i) + ": " + r.error().message)));
        failed = true;
        break;
      }
      results.push_back(std::move(*r));
    }
    auto committed = txn.commit();
    if (!failed) {  // a failed batch drops its results and caret
      out.set("results", json::Value(std::move(results)));
      if (ctx.caret) out.set("caret", static_cast<std::uint64_t>(*ctx.caret));
    }
    if (committed.changed) out.set("update", hex(committed.update));
    std::cout << json::write(out) << "\n";
    return 0;
  }
  return usage();
}
