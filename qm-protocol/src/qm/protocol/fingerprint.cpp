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

// The fingerprint's digits from a whole digest, which is wiped.
std::string digits_of(unsigned char (&digest)[EVP_MAX_MD_SIZE]) {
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

EVP_MD_CTX* context(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

}  // namespace

std::string fingerprint_of(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256(), nullptr) != 1 || length < 8) {
    platform::secure_zero(digest, sizeof digest);
    throw std::bad_alloc();
  }
  return digits_of(digest);
}

std::string fingerprint_of(std::string_view bytes) {
  return fingerprint_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

FingerprintStream::FingerprintStream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(context(ctx_), sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context(ctx_));
    throw std::bad_alloc();
  }
}

FingerprintStream::FingerprintStream(const FingerprintStream& other) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_MD_CTX_copy_ex(context(ctx_), context(other.ctx_)) != 1) {
    EVP_MD_CTX_free(context(ctx_));
    throw std::bad_alloc();
  }
}

// Into the context this stream has: one of the same digest keeps its
// memory, so that checkpoints taken again cost no allocation.
FingerprintStream& FingerprintStream::operator=(const FingerprintStream& other) {
  if (this != &other && EVP_MD_CTX_copy_ex(context(ctx_), context(other.ctx_)) != 1) throw std::bad_alloc();
  return *this;
}

FingerprintStream::~FingerprintStream() { EVP_MD_CTX_free(context(ctx_)); }

void FingerprintStream::feed(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(context(ctx_), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

std::string FingerprintStream::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context(ctx_), digest, &length) != 1 || length < 8) {
    platform::secure_zero(digest, sizeof digest);
    throw std::bad_alloc();
  }
  return digits_of(digest);
}

}  // namespace qm::protocol
