// Feeds any bytes to the reading of a decide answer: the first line is taken
// as the Server-Timing value, the rest as the body. A body that reads as a
// decision goes on through the shape check and the continue target; a body
// refused for a lone surrogate must really hold one.
#include "qm/decision/decision.hpp"
#include "qm/decision/exchange.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string_view header = text.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  (void)qm::decision::parse_server_timing(header);
  (void)qm::decision::is_visible_header_value(header);
  auto read = qm::decision::read_decision_body(body);
  if (const auto* decision = std::get_if<qm::json::Value>(&read)) {
    (void)qm::decision::validate_decision(*decision, "task");
    (void)qm::decision::continue_target(*decision);
  } else if (std::get<std::string>(read) == "no canonical form" && !qm::decision::has_lone_surrogate_escape(body)) {
    std::abort();
  }
  return 0;
}
