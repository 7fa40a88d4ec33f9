// Feeds any bytes to what reads a decision from the service: the JSON reader,
// then the canonical writer in both forms (the display form must read back as
// the same value; the signing form, when the value has one, must read back
// and write again byte for byte), the bundle checks against a pinned key,
// repr rendering and, on the raw bytes, the RFC 3339 reader.
#include "qm/decision/bundle.hpp"
#include "qm/decision/canonical.hpp"
#include "qm/json/read.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace qm;
using namespace qm::decision;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = parse_rfc3339_text(text)) {
    if (size < 20 || text[10] != 'T') std::abort();
  }

  auto parsed = json::parse(text);
  if (!parsed) return 0;
  const json::Value& value = *parsed;

  const std::string display = canonical_json(value, CanonicalForm::display);
  auto again = json::parse(display);
  if (!again || !(*again == value)) std::abort();

  if (check_canonical_numbers(value)) {
    const std::string signing = canonical_json(value, CanonicalForm::signing);
    auto reread = json::parse(signing);
    if (!reread || !check_canonical_numbers(*reread)) std::abort();
    if (canonical_json(*reread, CanonicalForm::signing) != signing) std::abort();
  }

  // RFC 8032's first test key.
  static const PinnedKeySet keys{
      {"k1", {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
              0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a}}};
  const auto arrival = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200));
  // Its private half is public too: a seed signed with it reaches the time checks.
  (void)verify_bundle(value, keys, arrival);

  (void)repr_value(value);
  if (const json::Object* obj = value.as_object()) {
    for (const auto& [key, member] : *obj) (void)parse_rfc3339(member);
  }
  return 0;
}
