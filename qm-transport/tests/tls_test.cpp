// The built-in roots and the client context: the embedded set is complete and
// parses, the store holds exactly it (plus a test root when given), and a
// handshake run in memory against a throwaway CA shows that the chain and the
// host name are both checked and that SNI is sent for names only.
#include "qm/transport/tls.hpp"
#include "test_pki.hpp"

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <filesystem>

namespace qm::transport {
namespace {

// Compares the embedded set with the certificate files installed on the machine running the test.
// The directory has to exist there, since directory_iterator throws when it cannot open it.
TEST(BuiltinRoots, AreTheMozillaSetEachOnePemCertificate) {
  auto roots = builtin_roots();
  std::size_t files = 0;
  for (auto const& e : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
    if (e.path().extension() == ".crt") ++files;
  }
  EXPECT_EQ(roots.size(), files);
  // A floor on the size, so that an empty set beside an empty directory (0 == 0) does not pass.
  EXPECT_GT(roots.size(), 100u);
  for (auto const& r : roots) {
    EXPECT_FALSE(r.name.empty());
    EXPECT_NE(r.pem.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos) << r.name;
  }
}

TEST(TlsContext, TrustsExactlyTheBuiltinRootsPlusATestRoot) {
  auto plain = make_tls_client_context();
  EXPECT_EQ(trusted_root_count(*plain), builtin_roots().size());
  auto pki = testing::make_test_pki({"service.test"}, {});
  std::string extra[] = {pki.ca_cert_pem};
  auto with_test = make_tls_client_context(extra);
  EXPECT_EQ(trusted_root_count(*with_test), builtin_roots().size() + 1);
  // Text that holds no certificate has to raise an error rather than be skipped, which would leave
  // a context without the root the caller asked for.
  std::string junk[] = {"not a certificate"};
  EXPECT_THROW(make_tls_client_context(junk), std::invalid_argument);
}

// Runs a client and a server SSL against each other through memory BIOs.
struct MemoryHandshake {
  SSL* client = nullptr;
  SSL* server = nullptr;
  SSL_CTX* server_ctx = nullptr;
  std::string sni_seen;
  bool client_ok = false;

  MemoryHandshake(boost::asio::ssl::context& client_ctx, testing::Pki const& pki, std::string const& host) {
    server_ctx = SSL_CTX_new(TLS_server_method());
    // A BIO from BIO_new_mem_buf reads the caller's bytes in place, so the PEM strings must stay
    // alive until parsing is done.
    BIO* cb = BIO_new_mem_buf(pki.server_cert_pem.data(), static_cast<int>(pki.server_cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(pki.server_key_pem.data(), static_cast<int>(pki.server_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(server_ctx, cert);
    SSL_CTX_use_PrivateKey(server_ctx, key);
    // The server context took its own references to the certificate and key above, so the local
    // ones are released here.
    X509_free(cert);
    EVP_PKEY_free(key);

    client = SSL_new(client_ctx.native_handle());
    server = SSL_new(server_ctx);
    EXPECT_EQ(prepare_tls_connection(client, host), "");
    BIO *c_io, *s_io;
    // What one half of the pair writes, the other half reads. Passing the same BIO for reading and
    // writing hands its single reference to the SSL object, so SSL_free in the destructor releases
    // it and no separate BIO_free is needed.
    BIO_new_bio_pair(&c_io, 0, &s_io, 0);
    SSL_set_bio(client, c_io, c_io);
    SSL_set_bio(server, s_io, s_io);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    // Both ends run on one thread, so they take turns: each call goes as far as the bytes received
    // so far allow. WANT_READ or WANT_WRITE only means that the other side must move first;
    // another error ends the loop with client_ok still false. The bound of 20 rounds prevents an
    // endless loop.
    for (int round = 0; round < 20; ++round) {
      int c = SSL_do_handshake(client);
      SSL_do_handshake(server);
      if (c == 1) {
        client_ok = true;
        break;
      }
      int err = SSL_get_error(client, c);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
    }
    // Read on the server side, so it shows what really arrived. It is null when the client sent no
    // name, and sni_seen then stays empty.
    char const* sni = SSL_get_servername(server, TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr) sni_seen = sni;
  }
  ~MemoryHandshake() {
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(server_ctx);
  }
};

// The leaf names service.test and 127.0.0.1. Both contexts meet the same certificate, so the
// untrusted case differs from the first one only in the missing test root, and the two mismatch
// cases only in the host asked for.
TEST(TlsContext, ChecksChainAndHostName) {
  auto pki = testing::make_test_pki({"service.test"}, {"127.0.0.1"});
  std::string extra[] = {pki.ca_cert_pem};
  auto trusting = make_tls_client_context(extra);
  auto builtin_only = make_tls_client_context();

  struct Case {
    char const* what;
    boost::asio::ssl::context* ctx;
    char const* host;
    bool ok;
    char const* refusal;
    char const* sni;
  } cases[] = {
      {"trusted name", trusting.get(), "service.test", true, "", "service.test"},
      {"trusted address literal, no SNI", trusting.get(), "127.0.0.1", true, "", ""},
      {"untrusted chain", builtin_only.get(), "service.test", false,
       "unable to get local issuer certificate", "service.test"},
      {"wrong host", trusting.get(), "other.test", false, "hostname mismatch", "other.test"},
      {"wrong address", trusting.get(), "127.0.0.2", false, "IP address mismatch", ""},
  };
  for (auto const& c : cases) {
    MemoryHandshake hs(*c.ctx, pki, c.host);
    EXPECT_EQ(hs.client_ok, c.ok) << c.what;
    EXPECT_EQ(certificate_refusal(hs.client), c.refusal) << c.what;
    EXPECT_EQ(hs.sni_seen, c.sni) << c.what;
  }
}

}  // namespace
}  // namespace qm::transport
