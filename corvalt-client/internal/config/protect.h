// Passwords kept in args.yml are stored encrypted (AES-256-GCM) under a random key that lives in
// a 0600 file beside args.yml, made at the first save. The stored form is a marker followed by
// Base64 of nonce, cipher text and tag; anything without the marker is a plain value.
#pragma once

#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace corvalt::client::config {

// Begins every protected value.
inline constexpr std::string_view kProtectedPrefix = "cvprotected:v1:";
// The key file's name, in the folder of args.yml.
inline constexpr std::string_view kKeyFileName = ".args.key";

bool IsProtected(std::string_view stored);

// Encrypts `plain` for the entry `name` (bound into the tag, so a value cannot be moved to
// another key) under the key file in `dir`, creating that file when it is missing.
Result<std::string> Protect(std::string_view plain, std::string_view name, const std::string& dir);

// The plain text of a protected value; an error when the key file is missing or another, or the
// text was changed.
Result<std::string> Unprotect(std::string_view stored, std::string_view name,
                              const std::string& dir);

}  // namespace corvalt::client::config
