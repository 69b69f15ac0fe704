// Test material made by the openssl command-line tool, so that our PKCS#12 code is checked
// against keystores and certificates it did not make itself. Nothing here is for production.
#pragma once

#include <string>

#include "foundation/base/error.h"

namespace corvalt::crypto::testing {

// Runs `openssl <args>` through the shell in `dir`; the combined output, or an error holding it
// when the command fails.
Result<std::string> Openssl(const std::string& dir, const std::string& args);

// A chain made in `dir`: root CA -> intermediate CA -> leaf for "localhost" (P-256 keys in
// PKCS#8 form). The leaf ends its validity `leaf_days` days from now.
struct Chain {
  std::string leaf_pem;
  std::string leaf_key_pem;
  std::string mid_pem;
  std::string root_pem;
  // Files in `dir`: leaf.crt, leaf.key, mid.crt, root.crt, cas.pem (mid then root).
  std::string dir;
};
Result<Chain> MakeChain(const std::string& dir, int leaf_days);

// A self-signed certificate for "localhost" made in `dir` by `openssl ca`, valid at the single
// instant `until` (GeneralizedTime, e.g. "99991231235959Z"): dates that a count of days from
// now cannot reach, before 1970 as well as far ahead. Only leaf_pem and leaf_key_pem are set.
Result<Chain> MakeSelfSigned(const std::string& dir, const std::string& until);

// `openssl pkcs12 -export` of the chain's leaf, key and CAs with `password`; `extra` is added to
// the command line (e.g. "-legacy"). Returns the keystore bytes.
Result<std::string> ExportPKCS12(const Chain& chain, const std::string& password,
                                 const std::string& extra = {});

}  // namespace corvalt::crypto::testing
