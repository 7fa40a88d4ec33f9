// qm-anchors-probe: anchors a quote in the "markdown" root text of a document
// given as a Yjs update, for the JavaScript interop tests (tests/js/anchors/).
//
//   qm-anchors-probe <quote-json-string> [nth] < update
//     prints the anchor's JSON, or {"error": <message>} with exit code 3.
#include "qm/anchors/anchor.hpp"
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"
#include "qm/surfaces/text_position.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace qm;
  if (argc < 2 || argc > 3) {
    std::fputs("usage: qm-anchors-probe <quote-json-string> [nth] < update\n", stderr);
    return 2;
  }
  auto quote = json::parse(argv[1]);
  if (!quote || !quote->is_string()) {
    std::fputs("the quote must be a JSON string\n", stderr);
    return 2;
  }
  std::optional<std::uint64_t> nth;
  if (argc == 3) nth = std::stoull(argv[2]);

  ycrdt::Doc doc;
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (!in.empty()) {
    std::vector<std::uint8_t> bytes(in.begin(), in.end());
    auto applied = doc.apply_update(bytes);
    if (!applied.ok()) {
      std::fprintf(stderr, "bad update: %s\n", applied.error().message.c_str());
      return 2;
    }
  }
  auto text = surfaces::ensure_root_text(doc, "markdown");
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message.c_str());
    return 2;
  }
  auto txn = doc.read_txn();
  auto anchor = anchors::anchor_quote(anchors::TextTarget{txn, *text, "markdown"}, *quote->as_string(), nth);
  if (!anchor) {
    json::Value out = json::Value::object();
    out.set("error", json::Value(anchor.error().message));
    std::cout << json::write(out) << "\n";
    return 3;
  }
  std::cout << json::write(anchor->to_json()) << "\n";
  return 0;
}
