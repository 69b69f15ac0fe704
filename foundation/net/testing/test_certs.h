// Throwaway TLS material for tests: a CA made on the spot and a leaf it signed for "localhost",
// 127.0.0.1 and ::1. Nothing here is for production use.
#pragma once

#include <string>

#include "foundation/base/error.h"
#include "foundation/net/tls.h"

namespace corvalt::net::testing {

struct TestCerts {
  std::string ca_cert_pem;
  std::string ca_key_pem;
  std::string cert_pem;  // the leaf, for "localhost", 127.0.0.1 and ::1
  std::string key_pem;

  TlsConfig ServerConfig() const;

  // Writes ca.pem, cert.pem and key.pem (mode 0600) into `dir`.
  struct Files {
    std::string ca;
    std::string cert;
    std::string key;
  };
  Result<Files> WriteFiles(const std::string& dir) const;
};

// A fresh CA and leaf (P-256 keys, valid from an hour ago for 30 days).
Result<TestCerts> GenerateTestCerts();

// A leaf for other names or addresses, signed by the CA of `certs` (e.g. a second server).
Result<TestCerts> GenerateLeaf(const TestCerts& ca, const std::string& dns_name,
                               const std::string& ip);

}  // namespace corvalt::net::testing
