/*
 * Makes a self-signed test CA and leaf certificates in memory and hands them out as PEM text.
 * GenerateTestCerts creates the CA, while GenerateLeaf reads an existing one back from its PEM;
 * both then call MakeLeaf, which generates a new key and has MakeCert build and sign the
 * certificate. OpenSSL objects live only for the length of a call, and what the caller keeps is
 * strings.
 */
#include "foundation/net/testing/test_certs.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace corvalt::net::testing {

namespace {

// Deleters as types, not function pointers, let the unique_ptrs below be built from the raw
// pointer alone.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Takes the oldest entry off this thread's OpenSSL error queue; later entries stay there.
std::string SslError() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own memory and has no terminator, so the text is copied by length
  // before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted, which is what ReadKey
  // expects.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Failf("test certs: write key: {}", SslError());
  }
  return BioText(bio.get());
}

Result<std::string> CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) {
    return Failf("test certs: write certificate: {}", SslError());
  }
  return BioText(bio.get());
}

Result<KeyPtr> ReadKey(const std::string& pem) {
  // The BIO reads the string in place without copying it, so `pem` must stay alive and unchanged
  // while the BIO is used.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Failf("test certs: read key: {}", SslError());
  return key;
}

Result<CertPtr> ReadCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Failf("test certs: read certificate: {}", SslError());
  return cert;
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag.
Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates are issuer and subject; "hash" for the key
  // identifier is computed from the subject's public key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return Failf("test certs: extension {}: {}", value, SslError());
  // X509_add_ext stores a copy, at the end for -1, so `ext` is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return Ok();
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when `issuer` is
// null).
Result<CertPtr> MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                         bool is_ca, const std::string& san) {
  CertPtr cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the number needs no extra zero byte to stay positive in DER. A first
  // byte of 0xff becomes 0x7f, for example.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // A month: the machine agent renews a cached web-server certificate within a week of its end.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * 24 * 3600);
  // Must come before the key identifier extension, which hashes this key.
  X509_set_pubkey(cert.get(), key);
  // The name belongs to the certificate, so the entries added below change it directly and it is
  // not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("corvalt tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer. Its issuer name is copied from its subject, so
  // the subject entries have to be complete by now.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  Status st;
  if (is_ca) {
    // From here on each extension is added only if the one before succeeded, and `st` keeps the
    // first error.
    st = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    if (st) st = AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    st = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    if (st) st = AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    // Both purposes are listed, so one leaf can serve as a server's certificate or as a client's.
    if (st) st = AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
    if (st) st = AddExt(cert.get(), signer, NID_subject_alt_name, san);
  }
  if (st) st = AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (!st) return Fail(st.error());
  // Signing comes last because the signature covers all fields set above; a later change would
  // invalidate it. X509_sign returns the signature's size, and 0 on failure.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return Failf("test certs: sign: {}", SslError());
  }
  return cert;
}

// `out` arrives with its CA fields filled in and is returned with the leaf's certificate and key
// added.
Result<TestCerts> MakeLeaf(TestCerts out, X509* ca, EVP_PKEY* ca_key, const std::string& dns,
                           const std::string& ips) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Failf("test certs: key: {}", SslError());
  std::string san = "DNS:" + dns;
  for (size_t start = 0; start < ips.size();) {
    size_t comma = ips.find(',', start);
    san += ",IP:" + ips.substr(start, comma - start);
    start = comma == std::string::npos ? ips.size() : comma + 1;
  }
  auto cert = MakeCert(key.get(), dns, ca, ca_key, false, san);
  if (!cert) return Fail(cert.error());
  auto cert_pem = CertPem(cert->get());
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = KeyPem(key.get());
  if (!key_pem) return Fail(key_pem.error());
  out.cert_pem = std::move(*cert_pem);
  out.key_pem = std::move(*key_pem);
  return out;
}

}  // namespace

// Only the leaf goes in, without the CA certificate, so a client has to be given `ca_cert_pem` to
// trust it.
TlsConfig TestCerts::ServerConfig() const {
  TlsConfig config;
  config.cert_pem = cert_pem;
  config.key_pem = key_pem;
  return config;
}

Result<TestCerts::Files> TestCerts::WriteFiles(const std::string& dir) const {
  namespace fs = std::filesystem;
  Files files{(fs::path(dir) / "ca.pem").string(), (fs::path(dir) / "cert.pem").string(),
              (fs::path(dir) / "key.pem").string()};
  const std::pair<const std::string*, const std::string*> items[] = {
      {&files.ca, &ca_cert_pem}, {&files.cert, &cert_pem}, {&files.key, &key_pem}};
  for (const auto& [path, text] : items) {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << *text;
    // Closing flushes the buffered text, so the test below also catches errors that show up only
    // at that point.
    out.close();
    if (!out) return Failf("test certs: write {}", *path);
    std::error_code ec;
    fs::permissions(*path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
  }
  return files;
}

Result<TestCerts> GenerateTestCerts() {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  if (!ca_key) return Failf("test certs: CA key: {}", SslError());
  // No issuer and no issuer key: MakeCert then signs with the CA's own key.
  auto ca = MakeCert(ca_key.get(), "corvalt test CA", nullptr, nullptr, true, "");
  if (!ca) return Fail(ca.error());
  TestCerts out;
  auto ca_pem = CertPem(ca->get());
  if (!ca_pem) return Fail(ca_pem.error());
  auto ca_key_pem = KeyPem(ca_key.get());
  if (!ca_key_pem) return Fail(ca_key_pem.error());
  out.ca_cert_pem = std::move(*ca_pem);
  out.ca_key_pem = std::move(*ca_key_pem);
  return MakeLeaf(std::move(out), ca->get(), ca_key.get(), "localhost", "127.0.0.1,::1");
}

// The CA fields are copied into the result, so it can itself be passed as `ca` later. `ip` may be
// a comma-separated list, as MakeLeaf splits it.
Result<TestCerts> GenerateLeaf(const TestCerts& ca, const std::string& dns_name,
                               const std::string& ip) {
  auto ca_cert = ReadCert(ca.ca_cert_pem);
  if (!ca_cert) return Fail(ca_cert.error());
  auto ca_key = ReadKey(ca.ca_key_pem);
  if (!ca_key) return Fail(ca_key.error());
  TestCerts out;
  out.ca_cert_pem = ca.ca_cert_pem;
  out.ca_key_pem = ca.ca_key_pem;
  return MakeLeaf(std::move(out), ca_cert->get(), ca_key->get(), dns_name, ip);
}

}  // namespace corvalt::net::testing
