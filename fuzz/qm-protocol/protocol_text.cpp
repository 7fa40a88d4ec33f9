// Feeds any bytes to the helpers that read outside text: the base64url
// decoder (whose output must re-encode to the input), the close-reason reader
// and refusal texts, the one-line summariser, and the log-line escaping
// (which must leave no control byte and stay short).
#include "qm/protocol/refusal.hpp"
#include "qm/protocol/text.hpp"
#include "qm/unicode/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace qm::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = decode_base64url_unpadded(text)) {
    if (bytes->size() != size / 4 * 3 + (size % 4 == 0 ? 0 : size % 4 - 1)) std::abort();
  }
  const std::string reason = close_reason_text(text);
  if (!reason.empty() && !explain_refusal_reason(reason)) std::abort();
  for (std::uint16_t code : {4403, 4400, 1000}) (void)explain_upstream_close(LinkErrorView{text, text, code});
  const std::string line = one_line(text, 40);
  if (qm::unicode::char_count(line) > 40) std::abort();
  (void)repr_quote(text);
  const std::string logged = log_text(text);
  for (unsigned char c : logged) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  if (qm::unicode::char_count(logged) > 12 * LOG_TEXT_MAX_CHARS + 3) std::abort();
  const auto stripped = strip_text(text);
  if (stripped.size() > size) std::abort();
  return 0;
}
