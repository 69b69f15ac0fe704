// TLS material for our servers: a certificate chain and its key in PEM form, loaded from files or
// given in memory, and an optional client-CA bundle for servers that verify their peers.
#pragma once

#include <string>
#include <vector>

#include "foundation/base/error.h"

namespace corvalt::net {

struct TlsConfig {
  std::string cert_pem;  // leaf certificate first, then any intermediates
  std::string key_pem;   // private key of the leaf; secret, never logged
  // When set, client certificates are verified against these CAs.
  std::string client_ca_pem;
  // With a client CA: refuse clients that present no certificate.
  bool require_client_cert = false;
  // Protocols offered through ALPN, the server's preference first.
  std::vector<std::string> alpn = {"h2", "http/1.1"};
};

// Reads a certificate chain and key (and an optional client-CA bundle; empty path = none).
Result<TlsConfig> LoadTlsConfig(const std::string& cert_file, const std::string& key_file,
                                const std::string& client_ca_file = {});

// Checks that the PEM texts parse and that the key belongs to the certificate, so a bad
// configuration is reported when it is given rather than at the first handshake.
Status ValidateTlsConfig(const TlsConfig& config);

// The DNS names of the subject alternative names of the first certificate in `cert_pem`: the
// names a TLS listener serving it is reached under. Wildcard names ("*.example.com") are left
// out. Empty when the text holds no certificate.
std::vector<std::string> CertificateDNSNames(const std::string& cert_pem);

}  // namespace corvalt::net
