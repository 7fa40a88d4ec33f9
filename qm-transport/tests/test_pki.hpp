// A throwaway certificate authority for the TLS tests, made at run time with
// OpenSSL (no key is ever written to disk or committed): a self-signed root
// and a server certificate it signs for chosen host names and addresses.
#pragma once

#include <string>
#include <vector>

namespace qm::transport::testing {

struct Pki {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // leaf, then nothing else (the root is not sent)
  std::string server_key_pem;
};

// `dns_names` and `ip_addresses` become the leaf's subjectAltName entries.
Pki make_test_pki(std::vector<std::string> const& dns_names,
                  std::vector<std::string> const& ip_addresses);

}  // namespace qm::transport::testing
