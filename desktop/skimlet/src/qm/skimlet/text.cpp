// Decoding window-system text.
#include "qm/skimlet/text.hpp"

#include "qm/unicode/utf8.hpp"

namespace qm::skimlet {

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) unicode::append_utf8(out, c);
  return out;
}

std::optional<std::string> checked_utf8(std::optional<std::string> s) {
  if (!s || !unicode::is_valid_utf8(*s)) return std::nullopt;
  return s;
}

}  // namespace qm::skimlet
