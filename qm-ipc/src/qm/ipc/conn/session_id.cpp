// Session ids; see session_id.hpp.
#include "qm/ipc/conn/session_id.hpp"

#include "qm/platform/random.hpp"

namespace qm::ipc {

// Shifting makes the order independent of the host's, and zero digits are kept, so the length is
// fixed: 0x0123456789abcdef gives "efcdab8967452301".
std::string session_id_text(std::uint64_t word) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (int i = 0; i < 8; ++i) {
    unsigned byte = static_cast<unsigned>(word >> (8 * i)) & 0xffu;
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xf]);
  }
  return out;
}

std::string new_session_id() { return session_id_text(platform::urandom_u64()); }

}  // namespace qm::ipc
