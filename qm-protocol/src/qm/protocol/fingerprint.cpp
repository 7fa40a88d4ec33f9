// The short SHA-256 fingerprint; see fingerprint.hpp.
#include "qm/protocol/fingerprint.hpp"

#include <new>

#include <openssl/evp.h>

#include "qm/platform/secret.hpp"

namespace qm::protocol {

namespace {

// The digest's implementation, looked up once: EVP_sha256() would have the
// library look it up again in every EVP_Digest. Never freed (it lives as
// long as the process).
const EVP_MD* sha256() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::string fingerprint_of(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256(), nullptr) != 1 || length < 8) {
    throw std::bad_alloc();
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(FINGERPRINT_CHARS);
  for (std::size_t i = 0; i < FINGERPRINT_CHARS / 2; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 0xf]);
  }
  platform::secure_zero(digest, sizeof digest);
  return out;
}

std::string fingerprint_of(std::string_view bytes) {
  return fingerprint_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace qm::protocol
