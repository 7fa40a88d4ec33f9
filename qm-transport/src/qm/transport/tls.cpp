// Builds TLS client contexts over the built-in roots and prepares single
// connections (SNI, host-name check). Also the one translation unit that
// compiles Asio's TLS layer when Asio is built as a separate library.
#include "qm/transport/tls.hpp"

#include <boost/asio/ssl/context.hpp>
#if defined(BOOST_ASIO_SEPARATE_COMPILATION)
#include <boost/asio/ssl/impl/src.hpp>
#endif

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace qm::transport {
namespace {

// Adds every certificate of a PEM text to the store; returns how many.
std::size_t add_pem(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw std::bad_alloc();
  std::size_t added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (ok != 1) {
      // The same root twice is harmless; anything else is not.
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        BIO_free(bio);
        ERR_clear_error();
        return 0;
      }
    }
    ++added;
  }
  BIO_free(bio);
  // The loop ends on the "no start line" error after the last certificate.
  ERR_clear_error();
  return added;
}

bool is_address_literal(std::string_view host) {
  unsigned char buf[16];
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> make_tls_client_context(
    std::span<const std::string> extra_roots_for_tests) {
  SSL_CTX* native = SSL_CTX_new(TLS_client_method());
  if (native == nullptr) throw std::bad_alloc();
  // The context object owns `native` from here on.
  auto context = std::make_shared<boost::asio::ssl::context>(native);
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  for (BuiltinRoot const& root : builtin_roots()) {
    if (add_pem(store, root.pem) != 1) {
      throw std::logic_error("built-in root certificate does not parse: " + std::string(root.name));
    }
  }
  for (std::string const& pem : extra_roots_for_tests) {
    if (add_pem(store, pem) == 0) throw std::invalid_argument("extra root certificate does not parse");
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return context;
}

std::size_t trusted_root_count(boost::asio::ssl::context& context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  std::size_t count = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

std::string prepare_tls_connection(ssl_st* ssl, std::string_view host) {
  std::string name(host);
  // An IPv6 literal comes bracketed out of a URL authority.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty() || name.find('\0') != std::string::npos) return "no host name to verify";
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_address_literal(name)) {
    // Address literals are checked against the certificate's IP entries and
    // are never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return "cannot verify address " + name;
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1) return "cannot verify host name " + name;
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return "cannot send host name " + name;
  return {};
}

std::string certificate_refusal(ssl_st* ssl) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

}  // namespace qm::transport
