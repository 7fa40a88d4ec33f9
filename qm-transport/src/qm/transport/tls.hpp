// The daemon's TLS client settings, shared by every outgoing connection (the
// service's WebSockets and the decide endpoint). A context trusts exactly the
// built-in public roots compiled into the program, never the machine's store
// or anything named by the environment; each connection then verifies the
// peer's chain and its host name and sends SNI.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace qm::transport {

// One embedded root certificate: the name of its source file (without the
// extension) and its PEM text.
struct BuiltinRoot {
  std::string_view name;
  std::string_view pem;
};

// The built-in roots, in file-name order.
std::span<const BuiltinRoot> builtin_roots();

// A fresh client context: the TLS library's default protocol versions, peer
// verification on, and a trust store holding the built-in roots plus, for
// tests only, the PEM certificates in `extra_roots_for_tests` (the daemon
// never passes any). Throws std::invalid_argument when an extra root does
// not parse; a built-in root that does not parse is a build fault and throws
// std::logic_error.
std::shared_ptr<boost::asio::ssl::context> make_tls_client_context(
    std::span<const std::string> extra_roots_for_tests = {});

// Number of certificates in the context's trust store.
std::size_t trusted_root_count(boost::asio::ssl::context& context);

// Prepares one connection before its handshake: SNI (for a host name, not an
// address literal) and verification of the peer's name or address against
// `host`. Returns an empty text, or why the host cannot be checked.
std::string prepare_tls_connection(ssl_st* ssl, std::string_view host);

// Why the peer's certificate was refused on this connection (the chain is
// not trusted, the name does not match, ...), or an empty text when the
// check passed or did not run.
std::string certificate_refusal(ssl_st* ssl);

}  // namespace qm::transport
