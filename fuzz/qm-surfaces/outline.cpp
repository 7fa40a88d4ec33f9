// Feeds any page to the HTML outline and its character-reference decoder,
// and the same text to the Doc outline. The raw bytes must not crash them;
// as the document would hold them (valid UTF-8), every outline must be
// writable JSON whose texts are valid UTF-8.
#include "qm/json/write.hpp"
#include "qm/surfaces/html.hpp"
#include "qm/surfaces/outline.hpp"
#include "qm/unicode/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check_texts(const qm::json::Value& v) {
  if (const std::string* s = v.as_string()) {
    if (!qm::unicode::is_valid_utf8(*s)) std::abort();
  } else if (const qm::json::Array* a = v.as_array()) {
    for (const auto& item : *a) check_texts(item);
  } else if (const qm::json::Object* o = v.as_object()) {
    for (const auto& [key, member] : *o) check_texts(member);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)qm::surfaces::html_outline(raw);
  (void)qm::surfaces::decode_html_entities(raw);

  const std::string text = qm::unicode::to_utf8_lossy(raw);
  const std::string decoded = qm::surfaces::decode_html_entities(text);
  if (!qm::unicode::is_valid_utf8(decoded)) std::abort();
  for (const qm::json::Value& outline :
       {qm::surfaces::html_outline(text), qm::surfaces::markdown_outline(text)}) {
    check_texts(outline);
    (void)qm::json::write(outline);
  }
  return 0;
}
