// The token fingerprint and its constant-time comparison; see credential.hpp.
#include "qm/ipc/credential.hpp"

#include <openssl/sha.h>

#include "qm/platform/secret.hpp"

namespace qm::ipc {

std::string token_fingerprint(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (int i = 0; i < 8; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 0xf]);
  }
  // The digest is derived from the secret: leave no copy on the stack.
  platform::secure_zero(digest, sizeof digest);
  return out;
}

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
