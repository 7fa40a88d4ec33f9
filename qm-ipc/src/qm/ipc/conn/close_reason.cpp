// Cutting Close-frame reasons; see close_reason.hpp.
#include "qm/ipc/conn/close_reason.hpp"

#include "qm/unicode/utf8.hpp"

namespace qm::ipc {

// Repairs the encoding first, then walks whole characters until either limit would be passed.
std::string cut_close_reason(std::string_view reason) {
  const std::string clean = unicode::to_utf8_lossy(reason);
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < clean.size() && chars < CLOSE_REASON_MAX_CHARS) {
    const unicode::Char c = unicode::decode_at(clean, end);
    // Four-byte characters stop at 30 (120 bytes), as the next would reach 124.
    if (end + c.size > CLOSE_REASON_MAX_BYTES) break;
    end += c.size;
    ++chars;
  }
  return clean.substr(0, end);
}

}  // namespace qm::ipc
