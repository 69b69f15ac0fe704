// The publisher signature check of a downloaded upgrade manager (format in upgrade.h).
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <memory>

#include "corvalt-client/internal/upgrade/publisher_key.h"
#include "corvalt-client/internal/upgrade/upgrade.h"
#include "foundation/os/file.h"

namespace corvalt::client::upgrade {

const Error kErrNoSignature = Error::New("no signature block");
const Error kErrBadSignature = Error::New("signature does not verify");

namespace {

// The manager is a single program; anything far larger is not one.
constexpr size_t kMaxProgramBytes = size_t{1} << 30;
constexpr size_t kMaxKeyBytes = 64 * 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> LoadPublicKey(std::string_view pem,
                                                          const std::string& key_name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Failf("read publisher key: out of memory");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Failf("publisher key {}: not a PEM public key", key_name);
  // Only Ed25519: a key of another kind would make the block's fixed signature size meaningless.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Failf("publisher key {}: not an Ed25519 key", key_name);
  }
  return key;
}

uint32_t BigEndian32(std::string_view b) {
  return (uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[3])};
}

}  // namespace

std::string BuiltInPublisherKey() {
  // The build value may carry the PEM on one line (a CMake cache value keeps no line breaks):
  // the armour lines are put back around the base64 body, which PEM wants in lines of 64.
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  const std::string_view text = kBuiltInPublisherPEM;
  const size_t begin = text.find(kBegin);
  const size_t end = text.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return std::string(text);  // refused as "not a PEM public key" when used
  }
  std::string body;
  for (char c : text.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (!std::isspace(static_cast<unsigned char>(c))) body += c;
  }
  std::string pem = std::string(kBegin) + "\n";
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + std::string(kEnd) + "\n";
}

Status VerifyPublisherSignature(const std::string& program, const std::string& key_path) {
  auto pem = os::ReadFile(key_path, kMaxKeyBytes);
  if (!pem) return Fail(Error::Wrap(pem.error(), "read publisher key"));
  return VerifyPublisherSignaturePEM(program, *pem, key_path);
}

Status VerifyPublisherSignaturePEM(const std::string& program, std::string_view key_pem,
                                   const std::string& key_name) {
  auto key = LoadPublicKey(key_pem, key_name);
  if (!key) return Fail(key.error());
  auto data = os::ReadFile(program, kMaxProgramBytes);
  if (!data) return Fail(Error::Wrap(data.error(), "read program"));
  std::string_view all(*data);
  if (all.size() < kSignatureBlockSize) return Fail(kErrNoSignature);
  const size_t block = all.size() - kSignatureBlockSize;
  std::string_view trailer = all.substr(block);
  if (trailer.substr(0, kSignatureMarker.size()) != kSignatureMarker) return Fail(kErrNoSignature);
  if (BigEndian32(trailer.substr(kSignatureMarker.size(), 4)) != kEd25519SignatureSize) {
    return Fail(Error::Wrap(kErrBadSignature, "unexpected signature length"));
  }
  std::string_view sig = trailer.substr(kSignatureMarker.size() + 4);
  std::string_view signed_bytes = all.substr(0, block);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md) return Failf("verify: out of memory");
  // Ed25519 takes no separate digest: the whole message goes through one call.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return Failf("verify: cannot use the publisher key");
  }
  int rc = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                            signed_bytes.size());
  if (rc != 1) return Fail(kErrBadSignature);
  return Ok();
}

}  // namespace corvalt::client::upgrade
