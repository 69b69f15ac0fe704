// PKCS#12 keystores (the container a web server's certificate and key travel in), the PEM texts
// our TLS listeners take, and the validity date of a certificate. Keys and passwords never
// appear in error messages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace corvalt::crypto {

// A certificate chain and its key as PEM texts.
struct PEMPair {
  std::string cert_pem;  // every certificate as a "CERTIFICATE" block, leaf first
  std::string key_pem;   // one PKCS#8 "PRIVATE KEY" block
};

// Opens a PKCS#12 keystore with `password` (read as text). The chain is the certificate that
// belongs to the key, then the other certificates in keystore order. Keystores protected with
// the old export-grade ciphers (RC2-40) open as well. Errors: "decode pkcs12: <reason>",
// "marshal key: <reason>".
Result<PEMPair> DecodePKCS12(std::string_view data, const std::string& password);

// The parameters of a keystore that older Java and Windows readers accept: certificates and key
// encrypted with pbeWithSHAAnd3-KeyTripleDES-CBC, 2048 iterations, 8-byte random salts,
// HMAC-SHA-1 MAC with one iteration.
struct Keystore {
  std::string data;      // DER bytes
  std::string password;  // 32 lower-case hexadecimal characters, fresh for every keystore
};

// Builds a keystore from a PEM chain (only "CERTIFICATE" blocks count; the first is the leaf)
// and the first PEM block of `key_pem`, read as PKCS#8 whatever its type. Errors:
// "parse certificate: ...", "no certificate in PEM bundle", "parse private key: ...",
// "no private key in PEM bundle", "keystore password: ...", "encode pkcs12: ...".
Result<Keystore> EncodeKeystore(std::string_view cert_pem, std::string_view key_pem);

// The end of validity of the first certificate of a PEM text; one outside what the system clock
// holds (1677 to 2262) is the clock's first or last time.
Result<std::chrono::system_clock::time_point> LeafNotAfter(std::string_view cert_pem);

// `n` bytes from the system's cryptographically secure random source.
Result<std::string> RandomBytes(size_t n);

}  // namespace corvalt::crypto
