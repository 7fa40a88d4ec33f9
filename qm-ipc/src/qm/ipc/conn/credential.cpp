// The credential's constant-time comparison; see credential.hpp.
#include "qm/ipc/conn/credential.hpp"

namespace qm::ipc {

bool credential_matches(std::string_view presented, std::string_view fingerprint) {
  if (presented.empty() || presented.size() != fingerprint.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    difference |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(fingerprint[i]);
  }
  // Read through a volatile so the loop is not cut short as an early exit.
  volatile unsigned char settled = difference;
  return settled == 0;
}

}  // namespace qm::ipc
