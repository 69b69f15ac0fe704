#include "corvalt-mock-proxy/pkg/mockproxy/certs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "fmt/format.h"

#include "foundation/net/testing/test_certs.h"
#include "foundation/os/file.h"
#include "testing/support/captured_log.h"
#include "testing/support/run_program.h"

namespace corvalt::mockproxy {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) { return os::ReadFile(path, 1 << 20).value_or(""); }

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr ParseFirst(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return X509Ptr(x);
}

std::string Name(X509_NAME* n, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(n, nid, buf, sizeof buf);
  return buf;
}

std::vector<std::string> SANs(X509* x, int type) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != type) continue;
    ASN1_STRING* s = type == GEN_DNS ? g->d.dNSName : g->d.iPAddress;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// One authority for the whole suite: a 4096-bit key takes a moment to make.
class CertsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new corvalt::testing::TempDir();
    ASSERT_TRUE(EnsureMITMCA(Cert(), Key(), log::Logger()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Cert() { return dir_->Join("certs/mitm-ca.crt"); }
  static std::string Key() { return dir_->Join("certs/mitm-ca.key"); }

  Result<std::unique_ptr<CertificateManager>> Manager(const std::string& cert,
                                                      const std::string& key, int cache = 1000) {
    return CertificateManager::New(
        {.ca_cert_file = cert, .ca_key_file = key, .cache_size = cache, .validity_days = 365},
        log_.logger);
  }

  static corvalt::testing::TempDir* dir_;
  corvalt::testing::TempDir scratch_;
  corvalt::testing::CapturedLog log_;
};
corvalt::testing::TempDir* CertsTest::dir_ = nullptr;

TEST_F(CertsTest, AuthorityFilesAndFields) {
  EXPECT_EQ(fs::status(Key()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(Cert()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(Read(Key()).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  auto ca = ParseFirst(Read(Cert()));
  ASSERT_TRUE(ca);
  X509_NAME* s = X509_get_subject_name(ca.get());
  EXPECT_EQ(Name(s, NID_countryName), "US");
  EXPECT_EQ(Name(s, NID_stateOrProvinceName), "California");
  EXPECT_EQ(Name(s, NID_localityName), "San Francisco");
  EXPECT_EQ(Name(s, NID_organizationName), "Corvalt");
  EXPECT_EQ(Name(s, NID_organizationalUnitName), "Mock Proxy MITM");
  EXPECT_EQ(Name(s, NID_commonName), "Corvalt Mock Proxy MITM CA");
  EXPECT_EQ(X509_NAME_cmp(s, X509_get_issuer_name(ca.get())), 0);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(ca.get())), 4096);
  EXPECT_EQ(X509_get_pathlen(ca.get()), -1);  // no path-length limit
  EXPECT_TRUE(X509_get_extension_flags(ca.get()) & EXFLAG_CA);
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_signature_nid(ca.get()), NID_sha256WithRSAEncryption);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(ca.get()), X509_get0_notAfter(ca.get()));
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(secs, 3600);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(ca.get());
  EXPECT_LE(serial->length, 16);
}

TEST_F(CertsTest, ExistingPairIsLeftAloneWhateverItHolds) {
  std::string cert = scratch_.Join("c.crt"), key = scratch_.Join("c.key");
  Write(cert, "not a certificate");
  Write(key, "not a key");
  ASSERT_TRUE(EnsureMITMCA(cert, key, log_.logger));
  EXPECT_EQ(Read(cert), "not a certificate");
  EXPECT_EQ(log_.Count("MITM CA certificate already exists, skipping generation"), 1u);
  auto m = Manager(cert, key);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "failed to load CA: failed to decode CA cert PEM");
}

TEST_F(CertsTest, OnlyTheCertificatePresentReplacesBoth) {
  std::string cert = scratch_.Join("sub/c.crt"), key = scratch_.Join("sub/c.key");
  fs::create_directories(scratch_.Join("sub"));
  Write(cert, "stale");
  ASSERT_TRUE(EnsureMITMCA(cert, key, log_.logger));
  EXPECT_NE(Read(cert), "stale");
  EXPECT_TRUE(Manager(cert, key));
}

// A fresh RSA key of another owner, as PKCS #1 PEM.
std::string OtherRSAKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(out, k, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(k);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  return pem;
}

// A certificate and a key that each load but do not belong together are made anew, with a
// warning, and never left for a proxy to sign with.
TEST_F(CertsTest, PairThatDoesNotMatchIsReplaced) {
  std::string cert = scratch_.Join("c.crt"), key = scratch_.Join("c.key");
  Write(cert, Read(Cert()));
  Write(key, OtherRSAKey());
  ASSERT_TRUE(EnsureMITMCA(cert, key, log_.logger));
  EXPECT_EQ(log_.Count("MITM CA key does not match its certificate, generating a new authority"),
            1u);
  EXPECT_EQ(log_.Count("MITM CA certificate already exists, skipping generation"), 0u);
  EXPECT_NE(Read(cert), Read(Cert()));
  auto m = Manager(cert, key);
  ASSERT_TRUE(m) << m.error().Message();
  // The replaced pair is whole: a second look keeps it.
  std::string made = Read(cert);
  ASSERT_TRUE(EnsureMITMCA(cert, key, log_.logger));
  EXPECT_EQ(Read(cert), made);
  EXPECT_EQ(log_.Count("MITM CA certificate already exists, skipping generation"), 1u);
}

// Key and certificate forms that loading accepts or refuses.
TEST_F(CertsTest, LoadTable) {
  auto test = net::testing::GenerateTestCerts();  // P-256 keys, a CA and a non-CA leaf
  ASSERT_TRUE(test);
  // The suite's key as PKCS #8.
  std::string ca_key = Read(Key());
  BIO* in = BIO_new_mem_buf(ca_key.data(), static_cast<int>(ca_key.size()));
  EVP_PKEY* pk = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(out, pk, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(pk);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pkcs8(data, static_cast<size_t>(n));
  BIO_free(out);

  struct Case {
    std::string name, cert, key, error;
  } cases[] = {
      {"pkcs8 rsa", Read(Cert()), pkcs8, ""},
      {"pkcs8 ec", Read(Cert()), test->ca_key_pem, "failed to load CA: CA key is not RSA key"},
      {"leaf", test->cert_pem, Read(Key()),
       "failed to load CA: certificate is not a CA certificate"},
      {"no key pem", Read(Cert()), "junk", "failed to load CA: failed to decode CA key PEM"},
      {"key of another owner", Read(Cert()), OtherRSAKey(),
       "failed to load CA: CA key does not belong to the CA certificate"},
      {"bad pkcs1", Read(Cert()),
       "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "failed to load CA: failed to parse CA key (PKCS1): "},
      {"bad cert", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", Read(Key()),
       "failed to load CA: failed to parse CA cert: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(scratch_.Join("t.crt"), c.cert);
    Write(scratch_.Join("t.key"), c.key);
    auto m = Manager(scratch_.Join("t.crt"), scratch_.Join("t.key"));
    if (c.error.empty()) {
      EXPECT_TRUE(m) << m.error().Message();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message().substr(0, c.error.size()), c.error);
    }
  }
  auto missing = Manager(scratch_.Join("none.crt"), Key());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("failed to load CA: failed to read CA cert file: ", 0),
            0u);
}

TEST_F(CertsTest, LeafFields) {
  auto m = Manager(Cert(), Key());
  ASSERT_TRUE(m);
  for (std::string host : {"api.example.test", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto issued = (*m)->GetCertificate(host);
    ASSERT_TRUE(issued) << issued.error().Message();
    auto leaf = ParseFirst((*issued)->chain_pem);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(Name(X509_get_subject_name(leaf.get()), NID_commonName), host);
    EXPECT_EQ(Name(X509_get_subject_name(leaf.get()), NID_organizationName),
              "Corvalt Mock Proxy MITM");
    EXPECT_EQ(SANs(leaf.get(), GEN_DNS), std::vector<std::string>{host});
    EXPECT_EQ(SANs(leaf.get(), GEN_IPADD).size(), host == "127.0.0.1" ? 1u : 0u);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(leaf.get())), 2048);
    EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_FALSE(X509_get_extension_flags(leaf.get()) & EXFLAG_CA);
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf.get()), X509_get0_notAfter(leaf.get()));
    EXPECT_EQ(days, 365);
    // The chain verifies against the authority.
    auto ca = ParseFirst(Read(Cert()));
    EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(ca.get())), 1);
    EXPECT_NE((*issued)->chain_pem.find(Read(Cert())), std::string::npos);
  }
}

TEST_F(CertsTest, CacheIsFirstInFirstOut) {
  auto m = Manager(Cert(), Key(), 3);
  ASSERT_TRUE(m);
  auto first = (*m)->GetCertificate("h0");
  ASSERT_TRUE(first);
  ASSERT_TRUE((*m)->GetCertificate("h1"));
  ASSERT_TRUE((*m)->GetCertificate("h2"));
  // A hit hands out the same leaf and does not refresh the entry.
  EXPECT_EQ((*m)->GetCertificate("h0")->get(), first->get());
  ASSERT_TRUE((*m)->GetCertificate("h3"));
  EXPECT_EQ((*m)->CacheSize(), 3u);
  EXPECT_FALSE((*m)->Cached("h0"));
  EXPECT_TRUE((*m)->Cached("h1"));
  auto again = (*m)->GetCertificate("h0");
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), first->get());
  EXPECT_FALSE((*m)->Cached("h1"));
}

TEST_F(CertsTest, ExpiredCachedLeafIsIssuedAnew) {
  auto m = Manager(Cert(), Key());
  ASSERT_TRUE(m);
  auto now = std::chrono::system_clock::now();
  (*m)->SetClockForTest([&] { return now; });
  auto first = (*m)->GetCertificate("h");
  ASSERT_TRUE(first);
  now += std::chrono::hours(24 * 366);
  auto second = (*m)->GetCertificate("h");
  ASSERT_TRUE(second);
  EXPECT_NE(second->get(), first->get());
  EXPECT_EQ((*m)->GetCertificate("h")->get(), second->get());
  EXPECT_EQ((*m)->CacheSize(), 1u);
}

// Leaf keys come ahead of need from a bounded pool, and no two certificates share one: a
// thousand new hosts, with a cheap key type standing in for RSA so the test stays quick.
TEST_F(CertsTest, EveryLeafHasAKeyOfItsOwnAndThePoolStaysWithinItsBound) {
  constexpr size_t kPool = 4;
  std::atomic<size_t> made{0};
  std::atomic<bool> over_bound{false};
  CertificateManager* manager = nullptr;
  std::mutex manager_mu;
  auto m = CertificateManager::New(
      {.ca_cert_file = Cert(),
       .ca_key_file = Key(),
       .cache_size = 1000,
       .key_pool_size = kPool,
       .key_generator =
           [&](const std::stop_token&) -> Result<PrivateKey> {
             {
               std::lock_guard lock(manager_mu);
               if (manager && manager->Keys().Size() > kPool) over_bound = true;
             }
             ++made;
             return PrivateKey(EVP_EC_gen("P-256"));
           }},
      log_.logger);
  ASSERT_TRUE(m) << m.error().Message();
  {
    std::lock_guard lock(manager_mu);
    manager = m->get();
  }
  (*m)->Keys().WaitForSize(kPool);
  std::set<std::string> keys, public_keys;
  for (int i = 0; i < 1000; ++i) {
    auto issued = (*m)->GetCertificate(fmt::format("host{}.example.test", i));
    ASSERT_TRUE(issued) << issued.error().Message();
    EXPECT_TRUE(keys.insert((*issued)->key_pem).second) << "key of host " << i << " reused";
    auto leaf = ParseFirst((*issued)->chain_pem);
    ASSERT_TRUE(leaf);
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(X509_get0_pubkey(leaf.get()), &der);
    ASSERT_GT(n, 0);
    public_keys.emplace(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    EXPECT_LE((*m)->Keys().Size(), kPool);
  }
  EXPECT_EQ(public_keys.size(), 1000u);
  EXPECT_FALSE(over_bound);
  // Every key made went into a certificate, but those still waiting in the pool.
  EXPECT_LE(made.load(), 1000 + kPool);
  {
    std::lock_guard lock(manager_mu);
    manager = nullptr;
  }
}

TEST(KeyPoolTest, MakesKeysOnDemandWithoutAPoolAndStopsAKeyBeingMade) {
  log::Logger quiet;
  std::atomic<int> calls{0};
  KeyPool none(0,
               [&](const std::stop_token&) -> Result<PrivateKey> {
                 ++calls;
                 return PrivateKey(EVP_EC_gen("P-256"));
               },
               quiet);
  auto a = none.Take(), b = none.Take();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(none.Size(), 0u);

  // A stop asked for while an RSA key is being made ends the making with an error instead of
  // a key (so that a proxy's stop does not wait for a large key).
  std::stop_source stop;
  stop.request_stop();
  auto cut = GenerateRSAKey(4096, stop.get_token());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "key generation stopped");
  auto made = GenerateRSAKey(2048);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(EVP_PKEY_get_bits(made->get()), 2048);
}

}  // namespace
}  // namespace corvalt::mockproxy
