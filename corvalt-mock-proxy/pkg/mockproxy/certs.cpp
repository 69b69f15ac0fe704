#include "corvalt-mock-proxy/pkg/mockproxy/certs.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <system_error>

#include "fmt/format.h"
#include "foundation/os/file.h"
#include "foundation/os/write_file.h"

namespace corvalt::mockproxy {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr int kCAKeyBits = 4096;
constexpr int kLeafKeyBits = 2048;
constexpr int kCAValidityDays = 3650;
constexpr size_t kMaxPEMFile = 1 << 20;

std::string SSLError() { return OpenSSLError(); }

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PKey = PrivateKey;
using Cert = std::unique_ptr<X509, X509Free>;


// A serial number drawn uniformly from 0 to 2^128 - 1.
Status SetSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Failf("failed to generate serial number: {}", SSLError());
  }
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  if (!ok) return Failf("failed to generate serial number: {}", SSLError());
  return Ok();
}

void SetValidity(X509* cert, Clock::time_point now, int days) {
  time_t t = Clock::to_time_t(now);
  ASN1_TIME_adj(X509_getm_notBefore(cert), t, 0, -3600);
  ASN1_TIME_adj(X509_getm_notAfter(cert), t, days, 0);
}

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

void AddName(X509_NAME* name, const char* field, const std::string& value) {
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(value.data()),
                             static_cast<int>(value.size()), -1, 0);
}

std::string ToPEM(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// PKCS #1 ("RSA PRIVATE KEY") for an RSA key, PKCS #8 otherwise.
std::string KeyToPEM(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

struct PEMBlock {
  std::string type;
  std::string der;
};

// The first PEM block of a text, like Go's pem.Decode: nothing when there is none.
std::optional<PEMBlock> FirstPEMBlock(const std::string& text) {
  BIO* b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<PEMBlock> block;
  if (PEM_read_bio(b, &name, &header, &data, &len) == 1) {
    block = PEMBlock{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  }
  ERR_clear_error();
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (data) OPENSSL_clear_free(data, static_cast<size_t>(len));
  BIO_free(b);
  return block;
}

std::string CommonName(X509* cert) {
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

}  // namespace

struct CertificateManager::CA {
  Cert cert;
  PKey key;
  std::string cert_pem;
};

namespace {
Result<std::unique_ptr<CertificateManager::CA>> LoadCA(const std::string& cert_file,
                                                       const std::string& key_file);
}  // namespace

const Error kErrCAKeyMismatch = Error::New("CA key does not belong to the CA certificate");

Status EnsureMITMCA(const std::string& cert_file, const std::string& key_file,
                    const log::Logger& logger) {
  std::error_code ec;
  bool have_cert = fs::exists(cert_file, ec);
  bool have_key = fs::exists(key_file, ec);
  if (have_cert && have_key) {
    // A key and certificate that do not belong together (an interrupted or interleaved creation,
    // a file copied from elsewhere) would sign leaves nobody can verify: such a pair is made
    // anew. Files that do not load at all are left for the proxy's creation to report.
    auto loaded = LoadCA(cert_file, key_file);
    if (loaded || !loaded.error().Is(kErrCAKeyMismatch)) {
      logger.Info("MITM CA certificate already exists, skipping generation",
                  log::String("cert_file", cert_file), log::String("key_file", key_file));
      return Ok();
    }
    logger.Warn("MITM CA key does not match its certificate, generating a new authority",
                log::String("cert_file", cert_file), log::String("key_file", key_file));
  } else {
    logger.Info("MITM CA certificate not found, generating...",
                log::String("cert_file", cert_file), log::String("key_file", key_file));
  }
  fs::path dir = fs::path(cert_file).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec)
      return Failf("failed to create certificate directory {}: {}", dir.string(), ec.message());
  }
  logger.Info("Generating CA private key", log::Int("key_size", kCAKeyBits));
  auto key = GenerateRSAKey(kCAKeyBits);
  if (!key) return Fail(Error::Wrap(key.error(), "failed to generate RSA private key"));

  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  if (auto st = SetSerial(cert.get()); !st) return st;
  auto now = Clock::now();
  SetValidity(cert.get(), now, kCAValidityDays);
  X509_NAME* name = X509_get_subject_name(cert.get());
  AddName(name, "C", "US");
  AddName(name, "ST", "California");
  AddName(name, "L", "San Francisco");
  AddName(name, "O", "Corvalt");
  AddName(name, "OU", "Mock Proxy MITM");
  AddName(name, "CN", "Corvalt Mock Proxy MITM CA");
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key->get());
  logger.Info("Generating CA certificate", log::Int("validity_days", kCAValidityDays));
  if (!AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key->get(), EVP_sha256()) == 0) {
    return Failf("failed to create CA certificate: {}", SSLError());
  }
  // Each file is written whole through a temporary file, the key first and only readable by the
  // owner, so a reader never meets a half-written authority.
  std::string key_pem = KeyToPEM(key->get());
  auto st = os::WriteFileAtomic(key_file, key_pem, fs::perms::owner_read | fs::perms::owner_write);
  std::fill(key_pem.begin(), key_pem.end(), '\0');
  if (!st) return Fail(Error::Wrap(st.error(), "failed to write CA private key"));
  if (auto w = os::WriteFileAtomic(cert_file, ToPEM(cert.get()),
                                   fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
      !w) {
    return Fail(Error::Wrap(w.error(), "failed to write CA certificate"));
  }
  auto not_after = now + std::chrono::hours(24 * kCAValidityDays);
  logger.Info("MITM CA certificate generated successfully", log::String("cert_file", cert_file),
              log::String("key_file", key_file),
              log::String("subject", "Corvalt Mock Proxy MITM CA"),
              log::String("not_after", fmt::format("{}", Clock::to_time_t(not_after))));
  return Ok();
}

namespace {

Result<std::unique_ptr<CertificateManager::CA>> LoadCA(const std::string& cert_file,
                                                       const std::string& key_file) {
  auto ca = std::make_unique<CertificateManager::CA>();
  auto cert_text = os::ReadFile(cert_file, kMaxPEMFile);
  if (!cert_text) return Fail(Error::Wrap(cert_text.error(), "failed to read CA cert file"));
  auto block = FirstPEMBlock(*cert_text);
  if (!block) return Failf("failed to decode CA cert PEM");
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  ca->cert.reset(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
  if (!ca->cert) return Failf("failed to parse CA cert: {}", SSLError());
  if (X509_check_ca(ca->cert.get()) == 0 ||
      (X509_get_extension_flags(ca->cert.get()) & EXFLAG_CA) == 0) {
    return Failf("certificate is not a CA certificate");
  }
  ca->cert_pem = ToPEM(ca->cert.get());

  auto key_text = os::ReadFile(key_file, kMaxPEMFile);
  if (!key_text) return Fail(Error::Wrap(key_text.error(), "failed to read CA key file"));
  auto kblock = FirstPEMBlock(*key_text);
  std::fill(key_text->begin(), key_text->end(), '\0');
  if (!kblock) return Failf("failed to decode CA key PEM");
  const auto* k = reinterpret_cast<const unsigned char*>(kblock->der.data());
  long klen = static_cast<long>(kblock->der.size());
  if (kblock->type == "RSA PRIVATE KEY") {
    ca->key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &k, klen));
    if (!ca->key) return Failf("failed to parse CA key (PKCS1): {}", SSLError());
  } else {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, klen);
    if (info) ca->key.reset(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!ca->key) return Failf("failed to parse CA key (PKCS8): {}", SSLError());
    if (EVP_PKEY_get_base_id(ca->key.get()) != EVP_PKEY_RSA) return Failf("CA key is not RSA key");
  }
  std::fill(kblock->der.begin(), kblock->der.end(), '\0');
  // Leaves signed with another key than the certificate's would fail every client's check.
  if (X509_check_private_key(ca->cert.get(), ca->key.get()) != 1) {
    ERR_clear_error();
    return Fail(kErrCAKeyMismatch);
  }
  return ca;
}

bool IsIPLiteral(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  ERR_clear_error();
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

Result<std::unique_ptr<CertificateManager>> CertificateManager::New(
    const CertManagerOptions& options, const log::Logger& logger) {
  auto ca = LoadCA(options.ca_cert_file, options.ca_key_file);
  if (!ca) return Fail(Error::Wrap(ca.error(), "failed to load CA"));
  std::unique_ptr<CertificateManager> m(new CertificateManager());
  m->ca_ = std::move(*ca);
  m->max_size_ = options.cache_size;
  m->validity_days_ = options.validity_days;
  m->logger_ = logger;
  KeyGenerator generate = options.key_generator;
  if (!generate) {
    generate = [](const std::stop_token& stop) { return GenerateRSAKey(kLeafKeyBits, stop); };
  }
  m->keys_ = std::make_unique<KeyPool>(options.key_pool_size, std::move(generate), logger);
  logger.Info("Certificate manager initialized",
              log::String("ca_subject", CommonName(m->ca_->cert.get())),
              log::Int("cache_size", options.cache_size),
              log::Int("cert_validity_days", options.validity_days));
  return m;
}

CertificateManager::~CertificateManager() = default;

bool CertificateManager::Cached(const std::string& host) const {
  std::shared_lock lock(cache_mu_);
  return cache_.count(host) > 0;
}

Result<std::shared_ptr<const IssuedCert>> CertificateManager::GetCertificate(
    const std::string& host) {
  std::shared_ptr<const IssuedCert> hit;
  {
    std::shared_lock lock(cache_mu_);
    if (auto it = cache_.find(host); it != cache_.end()) hit = it->second;
  }
  if (hit && hit->not_after > now_()) return hit;
  auto cert = Generate(host);
  if (!cert) return Fail(Error::Wrap(cert.error(), "failed to generate certificate"));
  if (hit) {
    // An expired leaf is replaced where it stands: its place in the eviction order is kept.
    std::lock_guard order(order_mu_);
    std::unique_lock lock(cache_mu_);
    if (auto it = cache_.find(host); it != cache_.end()) it->second = *cert;
  } else {
    AddToCache(host, *cert);
  }
  logger_.Debug("Generated and cached certificate", log::String("hostname", host),
                log::Int("cache_size", current_size_.load()));
  return *cert;
}

void CertificateManager::AddToCache(const std::string& host,
                                    std::shared_ptr<const IssuedCert> cert) {
  std::lock_guard order(order_mu_);
  std::unique_lock lock(cache_mu_);
  if (cache_.count(host)) return;
  if (current_size_.load() >= max_size_ && !cache_order_.empty()) {
    cache_.erase(cache_order_.front());
    cache_order_.pop_front();
    current_size_.fetch_sub(1);
  }
  cache_.emplace(host, std::move(cert));
  cache_order_.push_back(host);
  current_size_.fetch_add(1);
}

Result<std::shared_ptr<const IssuedCert>> CertificateManager::Generate(const std::string& host) {
  auto key = keys_->Take();
  if (!key) return Fail(Error::Wrap(key.error(), "failed to generate private key"));
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  if (auto st = SetSerial(cert.get()); !st) return Fail(st.error());
  auto now = now_();
  SetValidity(cert.get(), now, validity_days_);
  X509_NAME* name = X509_get_subject_name(cert.get());
  AddName(name, "O", "Corvalt Mock Proxy MITM");
  AddName(name, "CN", host);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_->cert.get()));
  X509_set_pubkey(cert.get(), key->get());
  // Clients check IP literals against iPAddress entries only, so such a host gets both forms.
  std::string san = "DNS:" + host;
  if (IsIPLiteral(host)) san += ",IP:" + host;
  if (host.find_first_of(",\n\r") != std::string::npos) {
    return Failf("failed to create certificate: invalid host name");
  }
  if (!AddExt(cert.get(), ca_->cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(cert.get(), ca_->cert.get(), NID_key_usage,
              "critical,digitalSignature,keyEncipherment") ||
      !AddExt(cert.get(), ca_->cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(cert.get(), ca_->cert.get(), NID_subject_alt_name, san.c_str()) ||
      X509_sign(cert.get(), ca_->key.get(), EVP_sha256()) == 0) {
    return Failf("failed to create certificate: {}", SSLError());
  }
  auto issued = std::make_shared<IssuedCert>();
  issued->chain_pem = ToPEM(cert.get()) + ca_->cert_pem;
  issued->key_pem = KeyToPEM(key->get());
  issued->not_after = now + std::chrono::hours(24) * validity_days_;
  auto identity = net::TlsServerIdentity::New(cert.get(), {ca_->cert.get()}, key->get());
  if (!identity) return Fail(Error::Wrap(identity.error(), "failed to create certificate"));
  issued->identity = *identity;
  return std::shared_ptr<const IssuedCert>(std::move(issued));
}

}  // namespace corvalt::mockproxy
