// The web-server certificate that the client's local HTTPS listeners present: issued by the web
// application as a PKCS#12 keystore (inline or behind a presigned address), cached as PEM in the
// data directory's "certs" folder while it stays valid for more than a week, and handed back out
// as a keystore to the desktop companion.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/crypto/pkcs12.h"
#include "foundation/log/log.h"

namespace corvalt::client::webapp {

// A cached certificate is renewed this long before its leaf's end of validity.
inline constexpr std::chrono::hours kServerCertRenewalMargin{24 * 7};

struct CertBundle {
  std::string CertPEM;  // the chain as "CERTIFICATE" blocks, leaf first
  std::string KeyPEM;   // the key as one PKCS#8 "PRIVATE KEY" block; never logged
  std::chrono::system_clock::time_point NotAfter;  // the leaf's end of validity
};

// Fetches the certificate from the web application: the inline keystore when there is one, else
// the keystore at the presigned address, opened with the reply's password.
Result<CertBundle> ServerCertificate(const Context& ctx, const Client& web);

// A keystore of the PEM chain and key with a fresh password (see crypto::EncodeKeystore).
Result<crypto::Keystore> EncodeKeystore(std::string_view cert_pem, std::string_view key_pem);

using Now = std::function<std::chrono::system_clock::time_point()>;

// "certs/server.crt" and "certs/server.key" of the data directory.
std::pair<std::string, std::string> CertCachePaths(const std::string& data_dir);
// The cached pair when both files read, the key belongs to the leaf and the leaf stays valid for
// more than the renewal margin.
std::optional<CertBundle> LoadCachedServerCert(const std::string& data_dir,
                                               const log::Logger& logger, const Now& now);
// Writes both cache files (0600) in a "certs" folder made 0700 when missing. Failures are
// logged at debug and end only the caching.
void CacheServerCert(const std::string& data_dir, std::string_view cert_pem,
                     std::string_view key_pem, const log::Logger& logger);

// The start's certificate: the cache while usable, else fetched and cached. Fails with
// "fetch web-server cert: ..." when the fetch fails.
Result<CertBundle> ResolveServerCert(const Context& ctx, const Client& web,
                                     const std::string& data_dir, const log::Logger& logger,
                                     const Now& now = std::chrono::system_clock::now);

}  // namespace corvalt::client::webapp
