/*
 * Loads PEM files into a TlsConfig, checks such a config, lists a certificate's DNS names and
 * builds the server's TLS context. ValidateTlsConfig and MakeServerSslContext both run Configure,
 * so the check before use and the real set-up load certificates and keys through the same steps.
 * The ALPN list is attached only in MakeServerSslContext, and SelectAlpn reads it during
 * handshakes. OpenSSL keeps errors in a queue per thread, so the code clears it where old entries
 * could end up in a later message.
 */
#include "foundation/net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/net/internal/server_core.h"
#include "foundation/os/file.h"

namespace corvalt::net {

namespace {

// PEM files are small; anything larger is not what we were pointed at.
constexpr std::streamoff kMaxPemFile = 4 << 20;

// Empties the queue, oldest entry first, and joins the texts with "; ". A second call straight
// after it gives "unknown error", so call it once per failure.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  std::string text;
  while (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text.append("; ");
    text.append(buf);
    code = ERR_get_error();
  }
  return text.empty() ? std::string("unknown error") : text;
}

Result<std::string> ReadPemFile(const std::string& path, std::string_view what) {
  auto in = os::OpenFile(path, "rb");
  if (!in) return Failf("tls: open {} {}: cannot read file", what, path);
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, in->get());
    // Tested before the append, so `data` never grows past 4 MiB (4194304 bytes); a file of
    // exactly that size still passes.
    if (data.size() + n > static_cast<size_t>(kMaxPemFile)) {
      return Failf("tls: {} {}: file too large", what, path);
    }
    data.append(buf, n);
    // A short read means either the end or an error, and ferror after the loop tells them apart. A
    // file whose size is a multiple of the buffer takes one more read, which returns 0.
    if (n < sizeof buf) break;
  }
  if (std::ferror(in->get())) return Failf("tls: read {} {}: cannot read file", what, path);
  return data;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO points into `pem` without copying it, so the string must outlive it; a temporary would
// leave it dangling.
BioPtr MemBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Loads the chain, the key and the client CAs into `ctx`.
Status Configure(SSL_CTX* ctx, const TlsConfig& config) {
  ERR_clear_error();
  auto bio = MemBio(config.cert_pem);
  // The first certificate in the text is taken as the leaf. The BIO keeps its position, so the
  // loop below goes on with the certificates after it.
  X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) return Failf("tls: parse certificate: {}", OpenSslError());
  int rc = SSL_CTX_use_certificate(ctx, leaf);
  // The context holds its own reference by now, so ours is dropped whether or not the call
  // succeeded.
  X509_free(leaf);
  if (rc != 1) return Failf("tls: use certificate: {}", OpenSslError());
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // On success add0 takes over `extra` without a new reference, so it is freed here only on
    // failure.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return Failf("tls: add chain certificate: {}", OpenSslError());
    }
  }
  ERR_clear_error();  // the end of the PEM text is reported as an error

  auto key_bio = MemBio(config.key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  // The key text itself never goes into an error message.
  if (key == nullptr) return Failf("tls: parse private key: {}", OpenSslError());
  // The certificate has to be in the context first: OpenSSL compares the key with it here, which
  // is how a mismatch shows up.
  rc = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (rc != 1) {
    // Peeks, so that the entry is still in the queue for OpenSslError below.
    bool mismatch = ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH;
    return Failf("tls: {}: {}",
                 mismatch ? "private key does not match certificate" : "use private key",
                 OpenSslError());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Failf("tls: private key does not match certificate: {}", OpenSslError());
  }

  // Without client CAs the context's verify mode is left as it was, and `require_client_cert` is
  // not looked at.
  if (!config.client_ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    auto ca_bio = MemBio(config.client_ca_pem);
    int count = 0;
    while (X509* ca = PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, ca);
      X509_free(ca);
      ++count;
    }
    ERR_clear_error();
    // Text that holds no certificate is an error here; otherwise the server would ask for client
    // certificates with no configured CA to check them against.
    if (count == 0) return Failf("tls: client CA bundle holds no certificate");
    // On its own this mode asks for a certificate and fails the handshake on a bad one, but lets a
    // client without one in; the flag below refuses that client too.
    int mode = SSL_VERIFY_PEER;
    if (config.require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
  }
  return Ok();
}

// ALPN: the first of our protocols (in our order) that the client offers. Without a match the
// handshake goes on without ALPN, as HTTP/1.1.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* ours = static_cast<const std::vector<std::string>*>(arg);
  // Our list is the outer loop, so our order decides and not the client's.
  for (const auto& proto : *ours) {
    for (unsigned int i = 0; i < inlen;) {
      // The offer is a run of names, each after a length byte. With 2 "h2" 8 "http/1.1" `inlen` is
      // 12: the first entry starts at 0, the second at 3, and 3 + 1 + 8 just reaches the end. An
      // entry running past the end stops the scan.
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == proto.size() && std::equal(proto.begin(), proto.end(), in + i + 1)) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The ALPN list must outlive the SSL_CTX that points at it.
struct AlpnHolder {
  std::vector<std::string> protocols;
};

}  // namespace

Result<TlsConfig> LoadTlsConfig(const std::string& cert_file, const std::string& key_file,
                                const std::string& client_ca_file) {
  TlsConfig config;
  auto cert = ReadPemFile(cert_file, "certificate");
  if (!cert) return Fail(cert.error());
  auto key = ReadPemFile(key_file, "key");
  if (!key) return Fail(key.error());
  config.cert_pem = std::move(*cert);
  config.key_pem = std::move(*key);
  // An empty path means no client CAs, and the field keeps its default.
  if (!client_ca_file.empty()) {
    auto ca = ReadPemFile(client_ca_file, "client CA");
    if (!ca) return Fail(ca.error());
    config.client_ca_pem = std::move(*ca);
  }
  // Checked before it is returned, so a key that does not match its certificate is reported at
  // load time.
  if (auto st = ValidateTlsConfig(config); !st) return Fail(st.error());
  return config;
}

Status ValidateTlsConfig(const TlsConfig& config) {
  // The context exists only for this check and is freed on return.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        &SSL_CTX_free);
  if (!ctx) return Failf("tls: {}", OpenSslError());
  return Configure(ctx.get(), config);
}

// Looks at the first certificate in the text only. Unreadable text and a certificate without
// alternative names both give an empty list, not an error.
std::vector<std::string> CertificateDNSNames(const std::string& cert_pem) {
  std::vector<std::string> names;
  auto bio = MemBio(cert_pem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  ERR_clear_error();
  if (!cert) return names;
  // Returns a decoded copy owned by the caller, hence the free after the loop.
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    // Copied by length, so a zero byte inside the name survives and is caught by the test below
    // instead of cutting the name short.
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                     static_cast<size_t>(ASN1_STRING_length(dns)));
    // A wildcard such as "*.example.com" names no single host, so it is left out.
    if (text.empty() || text.find('*') != std::string::npos) continue;
    if (text.find('\0') != std::string::npos) continue;
    names.push_back(std::move(text));
  }
  GENERAL_NAMES_free(sans);
  return names;
}

namespace internal {

Result<std::shared_ptr<asio::ssl::context>> MakeServerSslContext(const TlsConfig& config) {
  struct Holder {
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    AlpnHolder alpn;
  };
  // Context and ALPN list share one heap object, so the list's address stays the same for as long
  // as the context is in use.
  auto holder = std::make_shared<Holder>();
  SSL_CTX* ctx = holder->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (auto st = Configure(ctx, config); !st) return Fail(st.error());
  holder->alpn.protocols = config.alpn;
  // OpenSSL keeps just this pointer, not a copy, and passes it to SelectAlpn as `arg`.
  SSL_CTX_set_alpn_select_cb(ctx, &SelectAlpn, &holder->alpn.protocols);
  // The context shares the holder's lifetime, so the ALPN list outlives it.
  return std::shared_ptr<asio::ssl::context>(holder, &holder->ctx);
}

}  // namespace internal

}  // namespace corvalt::net
