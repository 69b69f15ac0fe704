#include "corvalt-client/internal/config/protect.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/base/strings.h"
#include "foundation/os/file.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::config {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string KeyPath(const std::string& dir) {
  return (std::filesystem::path(dir) / std::string(kKeyFileName)).string();
}

Result<std::string> ReadKey(const std::string& path) {
  auto key = os::ReadFile(path, 4096);
  if (!key) return Fail(key.error());
  if (key->size() != kKeyBytes) return Failf("key file {}: wrong size", path);
  return key;
}

// The existing key, or a new one when there is none (two starts racing end up with one key).
Result<std::string> LoadOrCreateKey(const std::string& dir) {
  const std::string path = KeyPath(dir);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return ReadKey(path);
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return Failf("key file {}: no random bytes", path);
  }
  auto st = os::CreateFileExclusive(path, key, std::filesystem::perms(0600));
  if (!st) {
    if (st.error().Is(os::kErrFileExists)) return ReadKey(path);
    return Fail(st.error());
  }
  return key;
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return Failf("bad base64 length");
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return Failf("bad base64");
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace

bool IsProtected(std::string_view stored) { return StartsWith(stored, kProtectedPrefix); }

Result<std::string> Protect(std::string_view plain, std::string_view name, const std::string& dir) {
  auto key = LoadOrCreateKey(dir);
  if (!key) return Fail(Error::Wrap(key.error(), "protect value"));
  std::string blob(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
  if (RAND_bytes(nonce, kNonceBytes) != 1) return Failf("protect value: no random bytes");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int aad_len = 0, len = 0, final_len = 0;
  auto* out = nonce + kNonceBytes;
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &aad_len,
                        reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + len, &final_len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + plain.size()) == 1;
  if (!ok) return Failf("protect value: encryption failed");
  return std::string(kProtectedPrefix) + Base64(blob);
}

Result<std::string> Unprotect(std::string_view stored, std::string_view name,
                              const std::string& dir) {
  if (!IsProtected(stored)) return std::string(stored);
  auto blob = FromBase64(stored.substr(kProtectedPrefix.size()));
  if (!blob) return Fail(Error::Wrap(blob.error(), "unprotect value"));
  if (blob->size() < kNonceBytes + kTagBytes) return Failf("unprotect value: too short");
  auto key = ReadKey(KeyPath(dir));
  if (!key) return Fail(Error::Wrap(key.error(), "unprotect value"));
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob->data());
  const auto* cipher = nonce + kNonceBytes;
  const size_t cipher_len = blob->size() - kNonceBytes - kTagBytes;
  std::vector<unsigned char> tag(cipher + cipher_len, cipher + cipher_len + kTagBytes);
  std::string plain(cipher_len, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int aad_len = 0, len = 0, final_len = 0;
  // One spare byte, so the pointer stays valid for an empty value.
  plain.reserve(cipher_len + 1);
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &aad_len,
                        reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &final_len) == 1;
  if (!ok) return Failf("unprotect value: not protected under this install's key");
  return plain;
}

}  // namespace corvalt::client::config
