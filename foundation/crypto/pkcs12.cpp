#include "foundation/crypto/pkcs12.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <vector>

#include "foundation/base/duration.h"

namespace corvalt::crypto {
namespace {

// Every OpenSSL error queued on this thread, oldest first, and the queue emptied.
std::string OpenSSLError() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text.append("; ");
    text.append(buf);
  }
  return text.empty() ? std::string("unknown error") : text;
}

struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(PKCS12* p) const { PKCS12_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

Ptr<BIO> ReadBio(std::string_view data) {
  return Ptr<BIO>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

Result<std::string> DrainBio(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n < 0) return Failf("read memory buffer");
  return std::string(data, static_cast<size_t>(n));
}

// Keystores exported by older tools protect their certificates with RC2-40, which OpenSSL 3
// keeps in its "legacy" provider. Rather than enable those ciphers for the whole process (and
// every TLS connection), keystores are opened in a library context of their own that has them.
OSSL_LIB_CTX* KeystoreContext() {
  static OSSL_LIB_CTX* const ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c == nullptr) return c;
    // Without the legacy module only modern keystores open; the decode error then says why.
    (void)OSSL_PROVIDER_load(c, "default");
    (void)OSSL_PROVIDER_load(c, "legacy");
    ERR_clear_error();
    return c;
  }();
  return ctx;
}

// Makes `ctx` this thread's default library context for its lifetime: PKCS#12 parsing has no
// variant that takes a context.
class ScopedDefaultContext {
 public:
  explicit ScopedDefaultContext(OSSL_LIB_CTX* ctx)
      : active_(ctx != nullptr), prev_(active_ ? OSSL_LIB_CTX_set0_default(ctx) : nullptr) {}
  ~ScopedDefaultContext() {
    if (active_) OSSL_LIB_CTX_set0_default(prev_);
  }
  ScopedDefaultContext(const ScopedDefaultContext&) = delete;
  ScopedDefaultContext& operator=(const ScopedDefaultContext&) = delete;

 private:
  bool active_;
  OSSL_LIB_CTX* prev_;
};

struct PEMBlock {
  std::string type;
  std::string der;
};

// The next PEM block of `bio`, std::nullopt when no further block can be read.
std::optional<PEMBlock> NextBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();  // the end of the text is reported as an error
    return std::nullopt;
  }
  PEMBlock block{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

Result<Ptr<X509>> ParseCertificateDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Failf("{}", OpenSSLError());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Failf("trailing data");
  }
  return cert;
}

Status AppendCertPEM(BIO* out, X509* cert) {
  if (PEM_write_bio_X509(out, cert) != 1) return Failf("{}", OpenSSLError());
  return Ok();
}

}  // namespace

Result<PEMPair> DecodePKCS12(std::string_view data, const std::string& password) {
  auto fail = [](std::string_view reason) {
    return Fail(Error::New(fmt::format("decode pkcs12: {}", reason)));
  };
  ERR_clear_error();
  OSSL_LIB_CTX* ctx = KeystoreContext();
  if (ctx == nullptr) return fail("no library context");
  ScopedDefaultContext scope(ctx);

  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  Ptr<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  if (!p12) return fail(OpenSSLError());
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_ca = nullptr;
  if (PKCS12_parse(p12.get(), password.c_str(), &raw_key, &raw_cert, &raw_ca) != 1) {
    return fail(OpenSSLError());
  }
  Ptr<EVP_PKEY> key(raw_key);
  Ptr<X509> leaf(raw_cert);
  Ptr<STACK_OF(X509)> cas(raw_ca);
  if (!key) return fail("private key missing");
  if (!leaf) return fail("certificate missing");

  PEMPair out;
  Ptr<BIO> certs(BIO_new(BIO_s_mem()));
  if (auto st = AppendCertPEM(certs.get(), leaf.get()); !st) return fail(st.error().Message());
  for (int i = 0; cas && i < sk_X509_num(cas.get()); ++i) {
    if (auto st = AppendCertPEM(certs.get(), sk_X509_value(cas.get(), i)); !st) {
      return fail(st.error().Message());
    }
  }
  auto cert_pem = DrainBio(certs.get());
  if (!cert_pem) return fail(cert_pem.error().Message());
  out.cert_pem = std::move(*cert_pem);

  Ptr<BIO> key_out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PKCS8PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) != 1) {
    return Failf("marshal key: {}", OpenSSLError());
  }
  auto key_pem = DrainBio(key_out.get());
  if (!key_pem) return Failf("marshal key: {}", key_pem.error().Message());
  out.key_pem = std::move(*key_pem);
  return out;
}

Result<Keystore> EncodeKeystore(std::string_view cert_pem, std::string_view key_pem) {
  ERR_clear_error();
  Ptr<STACK_OF(X509)> cas(sk_X509_new_null());
  Ptr<X509> leaf;
  auto certs = ReadBio(cert_pem);
  while (auto block = NextBlock(certs.get())) {
    if (block->type != "CERTIFICATE") continue;
    auto cert = ParseCertificateDER(block->der);
    if (!cert) return Fail(Error::Wrap(cert.error(), "parse certificate"));
    if (!leaf) {
      leaf = std::move(*cert);
    } else {
      if (sk_X509_push(cas.get(), cert->get()) == 0) return Failf("encode pkcs12: out of memory");
      (void)cert->release();
    }
  }
  if (!leaf) return Failf("no certificate in PEM bundle");

  auto keys = ReadBio(key_pem);
  auto key_block = NextBlock(keys.get());
  if (!key_block) return Failf("no private key in PEM bundle");
  const auto* kp = reinterpret_cast<const unsigned char*>(key_block->der.data());
  Ptr<PKCS8_PRIV_KEY_INFO> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(key_block->der.size())));
  if (!p8) return Failf("parse private key: {}", OpenSSLError());
  Ptr<EVP_PKEY> key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return Failf("parse private key: {}", OpenSSLError());

  auto random = RandomBytes(16);
  if (!random) return Fail(Error::Wrap(random.error(), "keystore password"));
  static constexpr char kHex[] = "0123456789abcdef";
  Keystore ks;
  for (unsigned char c : *random) {
    ks.password.push_back(kHex[c >> 4]);
    ks.password.push_back(kHex[c & 0x0f]);
  }

  constexpr int kPBE = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  constexpr int kIterations = 2048;
  // The MAC is added separately: PKCS12_create would iterate it as often as the encryption.
  Ptr<PKCS12> p12(PKCS12_create(ks.password.c_str(), nullptr, key.get(), leaf.get(), cas.get(),
                                kPBE, kPBE, kIterations, /*mac_iter=*/-1, /*keytype=*/0));
  if (!p12) return Failf("encode pkcs12: {}", OpenSSLError());
  if (PKCS12_set_mac(p12.get(), ks.password.c_str(), -1, nullptr, 0, /*iter=*/1, EVP_sha1()) != 1) {
    return Failf("encode pkcs12: {}", OpenSSLError());
  }
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12.get(), &der);
  if (n <= 0) return Failf("encode pkcs12: {}", OpenSSLError());
  ks.data.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return ks;
}

Result<std::chrono::system_clock::time_point> LeafNotAfter(std::string_view cert_pem) {
  ERR_clear_error();
  auto bio = ReadBio(cert_pem);
  Ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Failf("parse certificate: {}", OpenSSLError());
  Ptr<ASN1_TIME> epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0;
  int secs = 0;
  if (!epoch || ASN1_TIME_diff(&days, &secs, epoch.get(), X509_get0_notAfter(cert.get())) != 1) {
    return Failf("parse certificate: bad validity date");
  }
  // The clock's nanoseconds end in 2262 (and begin in 1677); a certificate may well end later
  // ("99991231235959Z" means no expiry): such an end is the clock's last time, not an overflow.
  using std::chrono::system_clock;
  return system_clock::time_point(
      SaturatingCast<system_clock::duration>(std::chrono::seconds(int64_t{days} * 86400 + secs)));
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Failf("{}", OpenSSLError());
  }
  return out;
}

}  // namespace corvalt::crypto
