// The interception certificate authority of the mock proxies and the per-host leaf certificates
// it issues, with a bounded first-in first-out cache of them.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "corvalt-mock-proxy/pkg/mockproxy/keypool.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/rawconn.h"

namespace corvalt::mockproxy {

// Loading an authority whose key is not the certificate's fails with this (wrapped).
extern const Error kErrCAKeyMismatch;

// Creates the authority (RSA-4096, ten years) and writes its key (PKCS #1 PEM, 0600) and then its
// certificate (PEM, 0644), unless both files exist already. Existing files are kept unless they
// hold a certificate and a key that do not belong together: that pair is replaced (with a
// warning). Not safe to call for the same files from two threads at once: callers serialise it.
Status EnsureMITMCA(const std::string& cert_file, const std::string& key_file,
                    const log::Logger& logger);

// One issued leaf: its PEM texts (leaf then authority; the leaf's key) and the TLS identity built
// from them.
struct IssuedCert {
  std::string chain_pem;
  std::string key_pem;  // secret
  std::chrono::system_clock::time_point not_after;
  std::shared_ptr<const net::TlsServerIdentity> identity;
};

struct CertManagerOptions {
  std::string ca_cert_file;
  std::string ca_key_file;
  int cache_size = 1000;
  int validity_days = 365;
  // Leaf keys made ahead of need (each serves one certificate), so that the first connection
  // to a new host does not wait for one; 0 makes every key on the connection's path.
  size_t key_pool_size = kDefaultKeyPoolSize;
  // Makes a leaf key; empty: RSA-2048. Tests put a cheaper key here.
  KeyGenerator key_generator;

  static constexpr size_t kDefaultKeyPoolSize = 16;
};

class CertificateManager {
 public:
  // Loads the authority; errors read "failed to load CA: <cause>".
  static Result<std::unique_ptr<CertificateManager>> New(const CertManagerOptions& options,
                                                         const log::Logger& logger);
  ~CertificateManager();

  // The leaf for `host` (no port), cached or newly issued; "failed to generate certificate: ...".
  Result<std::shared_ptr<const IssuedCert>> GetCertificate(const std::string& host);

  // The clock used for issue times and for re-issuing an expired cached leaf (tests move it).
  void SetClockForTest(std::function<std::chrono::system_clock::time_point()> now) {
    now_ = std::move(now);
  }
  size_t CacheSize() const { return current_size_.load(); }
  const KeyPool& Keys() const { return *keys_; }
  bool Cached(const std::string& host) const;

  struct CA;

 private:
  CertificateManager() = default;
  Result<std::shared_ptr<const IssuedCert>> Generate(const std::string& host);
  void AddToCache(const std::string& host, std::shared_ptr<const IssuedCert> cert);

  std::unique_ptr<CA> ca_;
  mutable std::shared_mutex cache_mu_;  // readers share it; insertions and evictions own it
  std::map<std::string, std::shared_ptr<const IssuedCert>> cache_;
  std::deque<std::string> cache_order_;
  std::mutex order_mu_;
  int max_size_ = 1000;
  int validity_days_ = 365;
  log::Logger logger_;
  std::atomic<int32_t> current_size_{0};
  std::function<std::chrono::system_clock::time_point()> now_ = [] {
    return std::chrono::system_clock::now();
  };
  std::unique_ptr<KeyPool> keys_;  // last: its refill thread stops before the rest goes
};

}  // namespace corvalt::mockproxy
