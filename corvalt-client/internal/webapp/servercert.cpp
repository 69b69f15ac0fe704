/*
 * Turns a cached PEM pair or a PKCS#12 keystore from the web application into a CertBundle.
 * ResolveServerCert drives the work: a bundle from LoadCachedServerCert ends it without a request.
 * Otherwise ServerCertificate reads the configuration, obtains and decodes the keystore, and
 * CacheServerCert stores the result for the next start. A failed fetch reaches the caller as an
 * error, while a failed cache read or write costs no more than another fetch.
 */
#include "corvalt-client/internal/webapp/servercert.h"

#include <fmt/chrono.h>

#include <filesystem>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "foundation/net/client.h"
#include "foundation/net/tls.h"
#include "foundation/os/file.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::webapp {
namespace {

namespace fs = std::filesystem;

// A keystore or PEM chain is a few kilobytes; this bounds what a peer or a stray file costs.
constexpr size_t kMaxCertBytes = 1 << 20;

Result<std::string> DownloadKeystore(const Context& ctx, const Client& web,
                                     const std::string& url) {
  auto resp = web.HTTP()->Do(ctx, net::ClientRequest{.method = "GET", .url = url});
  if (!resp) return Fail(resp.error());
  // The address stays out of this message because its query carries the signature.
  if (resp->status != 200) return Failf("unexpected status {}", resp->status);
  return resp->ReadBody(kMaxCertBytes);
}

// The cast to whole seconds keeps a fraction out of the seconds field, and system_clock counts in
// UTC, which the fixed Z relies on.
std::string FormatTime(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::time_point_cast<std::chrono::seconds>(t));
}

}  // namespace

Result<CertBundle> ServerCertificate(const Context& ctx, const Client& web) {
  auto cfg = web.WebServerConfig(ctx);
  if (!cfg) return Fail(cfg.error());
  std::string keystore;
  if (!cfg->Certificate.empty()) {
    // An inline keystore ends the choice here, so a presigned address in the same reply is not
    // requested.
    keystore = std::move(cfg->Certificate);
  } else if (!cfg->CertificatePresignedURL.empty()) {
    auto body = DownloadKeystore(ctx, web, cfg->CertificatePresignedURL);
    if (!body) return Fail(Error::Wrap(body.error(), "download web-server cert"));
    keystore = std::move(*body);
  } else {
    return Failf("web-server cert is empty");
  }
  auto pair = crypto::DecodePKCS12(keystore, cfg->Key);
  if (!pair) return Fail(pair.error());
  // The end of validity is read before the PEM text is moved into the bundle below.
  auto not_after = crypto::LeafNotAfter(pair->cert_pem);
  if (!not_after) return Fail(Error::Wrap(not_after.error(), "decode pkcs12"));
  return CertBundle{std::move(pair->cert_pem), std::move(pair->key_pem), *not_after};
}

Result<crypto::Keystore> EncodeKeystore(std::string_view cert_pem, std::string_view key_pem) {
  return crypto::EncodeKeystore(cert_pem, key_pem);
}

std::pair<std::string, std::string> CertCachePaths(const std::string& data_dir) {
  fs::path dir = fs::path(data_dir) / "certs";
  return {(dir / "server.crt").string(), (dir / "server.key").string()};
}

std::optional<CertBundle> LoadCachedServerCert(const std::string& data_dir,
                                               const log::Logger& logger, const Now& now) {
  auto [cert_path, key_path] = CertCachePaths(data_dir);
  auto cert = os::ReadFile(cert_path, kMaxCertBytes);
  // A missing file is the normal state of a first start, so it leads to a fetch without a log
  // line.
  if (!cert) return std::nullopt;
  auto key = os::ReadFile(key_path, kMaxCertBytes);
  if (!key) return std::nullopt;
  // Parsing the two together also catches a key that belongs to another certificate, which reading
  // the files alone would let through.
  if (auto st = net::ValidateTlsConfig({.cert_pem = *cert, .key_pem = *key}); !st) {
    logger.Debug("cached cert unreadable; refetching", log::Err(st.error()));
    return std::nullopt;
  }
  auto not_after = crypto::LeafNotAfter(*cert);
  if (!not_after) return std::nullopt;
  // The margin is added to now: an end held at the clock's first time (a certificate that ended
  // before 1677) has no room below it to subtract from.
  if (now() + kServerCertRenewalMargin > *not_after) {
    logger.Info("cached cert near expiry; refetching",
                log::String("notAfter", FormatTime(*not_after)));
    return std::nullopt;
  }
  return CertBundle{std::move(*cert), std::move(*key), *not_after};
}

void CacheServerCert(const std::string& data_dir, std::string_view cert_pem,
                     std::string_view key_pem, const log::Logger& logger) {
  auto [cert_path, key_path] = CertCachePaths(data_dir);
  const fs::path dir = fs::path(cert_path).parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    // Modes are set just on a folder made here; one that already exists keeps its own.
    if (!ec) fs::permissions(dir, fs::perms::owner_all, ec);
    if (ec) {
      logger.Debug("cache server cert dir failed",
                   log::String("error", "mkdir " + dir.string() + ": " + ec.message()));
      return;
    }
  }
  constexpr auto kSecret = fs::perms::owner_read | fs::perms::owner_write;
  if (auto st = os::WriteFileAtomic(cert_path, cert_pem, kSecret); !st) {
    logger.Debug("cache server cert failed", log::Err(st.error()));
    return;
  }
  // If this write fails after the certificate was replaced, new certificate and old key no longer
  // match, and the next load refuses the pair and fetches again.
  if (auto st = os::WriteFileAtomic(key_path, key_pem, kSecret); !st) {
    logger.Debug("cache server key failed", log::Err(st.error()));
  }
}

Result<CertBundle> ResolveServerCert(const Context& ctx, const Client& web,
                                     const std::string& data_dir, const log::Logger& logger,
                                     const Now& now) {
  if (auto cached = LoadCachedServerCert(data_dir, logger, now)) {
    logger.Info("using cached web-server certificate");
    return std::move(*cached);
  }
  // A cached certificate inside the renewal margin is no fallback: when this fetch fails, the call
  // fails even if that certificate has days left.
  auto bundle = ServerCertificate(ctx, web);
  if (!bundle) return Fail(Error::Wrap(bundle.error(), "fetch web-server cert"));
  CacheServerCert(data_dir, bundle->CertPEM, bundle->KeyPEM, logger);
  logger.Info("using cloud web-server certificate");
  return bundle;
}

}  // namespace corvalt::client::webapp
