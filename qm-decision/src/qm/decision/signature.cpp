// Ed25519 verification through OpenSSL's EVP interface; see signature.hpp.
#include "qm/decision/signature.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace qm::decision {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool verify(std::span<const std::uint8_t, 32> public_key, std::string_view message,
            std::span<const std::uint8_t> signature) {
  // OpenSSL decompresses the key during verification and fails there when
  // the bytes name no curve point (or a non-canonical encoding); it also
  // refuses a signature whose S is not reduced (RFC 8032, section 5.1.7).
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  const int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return ok == 1;
}

}  // namespace

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) return false;
  const bool ok = verify(public_key, message, signature);
  // A refusal leaves entries on this thread's OpenSSL error queue; a TLS
  // stream later served by the same thread would read them as its own.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace qm::decision
