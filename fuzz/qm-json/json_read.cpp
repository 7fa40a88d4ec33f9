// Feeds any bytes to the JSON reader. Whatever it accepts must write back to
// a text that reads as the same value and writes identically again, and every
// number text it produced must survive the conversions.
#include "qm/json/read.hpp"
#include "qm/json/write.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check_numbers(const qm::json::Value& v) {
  if (const auto* n = v.as_number()) {
    if (!qm::json::is_number_text(n->text)) std::abort();
    (void)n->to_u64();
    (void)n->to_i64();
    auto d = n->to_double(qm::json::DoubleRange::saturate);
    if (!d) std::abort();  // saturating conversion of a valid number never fails
    for (auto layout : {qm::json::DoubleLayout::ecmascript, qm::json::DoubleLayout::python_repr}) {
      auto again = qm::json::number_to_double(qm::json::format_double(*d, layout), qm::json::DoubleRange::saturate);
      if (std::isfinite(*d) && (!again || *again != *d)) std::abort();
    }
  } else if (const auto* a = v.as_array()) {
    for (const auto& item : *a) check_numbers(item);
  } else if (const auto* o = v.as_object()) {
    for (const auto& [k, item] : *o) check_numbers(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qm::json::parse(text);
  if (!parsed) {
    if (parsed.error().message.empty() || parsed.error().offset > size) std::abort();
    return 0;
  }
  const std::string written = qm::json::write(*parsed);
  auto again = qm::json::parse(written);
  if (!again || !(*again == *parsed)) std::abort();
  if (qm::json::write(*again) != written) std::abort();
  check_numbers(*parsed);
  return 0;
}
