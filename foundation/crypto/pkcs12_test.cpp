#include "foundation/crypto/pkcs12.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "foundation/crypto/testing/openssl_cli.h"
#include "testing/support/run_program.h"

namespace corvalt::crypto {
namespace {

using testing::Chain;
using testing::ExportPKCS12;
using ::testing::HasSubstr;
using testing::MakeChain;
using testing::MakeSelfSigned;
using testing::Openssl;
using ::testing::StartsWith;

class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chain = MakeChain(dir_.Join("chain"), 30);
    ASSERT_TRUE(chain) << chain.error().Message();
    chain_ = *chain;
  }
  void WriteFile(const std::string& name, const std::string& data) {
    std::ofstream(dir_.Join(name), std::ios::binary) << data;
  }
  corvalt::testing::TempDir dir_;
  Chain chain_;
};

std::vector<std::string> CNs(const std::string& text) {
  std::vector<std::string> out;
  std::regex cn("subject=CN ?= ?([A-Za-z]+)");
  for (std::sregex_iterator it(text.begin(), text.end(), cn), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST_F(KeystoreTest, DecodesKeystoresOfOpensslLeafFirst) {
  struct Case {
    std::string name;
    std::string extra;
  };
  for (const Case& c :
       {Case{"modern (AES, SHA-256 MAC)", ""}, Case{"legacy RC2-40 certificates", "-legacy"},
        Case{"3DES throughout", "-certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES"}}) {
    SCOPED_TRACE(c.name);
    auto p12 = ExportPKCS12(chain_, "s3cret pass", c.extra);
    ASSERT_TRUE(p12) << p12.error().Message();
    auto pair = DecodePKCS12(*p12, "s3cret pass");
    ASSERT_TRUE(pair) << pair.error().Message();
    EXPECT_EQ(pair->cert_pem, chain_.leaf_pem + chain_.mid_pem + chain_.root_pem);
    EXPECT_THAT(pair->key_pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
    // The key is the leaf's: the same PKCS#8 text openssl wrote.
    EXPECT_EQ(pair->key_pem, chain_.leaf_key_pem);
  }
}

TEST_F(KeystoreTest, WrongPasswordAndGarbageFail) {
  auto p12 = ExportPKCS12(chain_, "right");
  ASSERT_TRUE(p12);
  auto wrong = DecodePKCS12(*p12, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(), StartsWith("decode pkcs12: "));
  EXPECT_THAT(wrong.error().Message(), HasSubstr("mac verify failure"));
  EXPECT_THAT(wrong.error().Message(), ::testing::Not(HasSubstr("right")));

  auto garbage = DecodePKCS12("not a keystore", "right");
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().Message(), StartsWith("decode pkcs12: "));
}

TEST_F(KeystoreTest, EncodedKeystoreOpensWithOpensslWithLegacyParameters) {
  auto ks = EncodeKeystore(chain_.leaf_pem + chain_.mid_pem + chain_.root_pem, chain_.leaf_key_pem);
  ASSERT_TRUE(ks) << ks.error().Message();
  WriteFile("ks.p12", ks->data);
  const std::string pass = " -passin 'pass:" + ks->password + "'";

  auto info = Openssl(dir_.path(), "pkcs12 -info -noout -in ks.p12" + pass);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_THAT(*info, HasSubstr("MAC: sha1, Iteration 1\n"));
  EXPECT_THAT(*info, HasSubstr("MAC length: 20, salt length: 8\n"));
  EXPECT_THAT(
      *info, HasSubstr("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048\n"));
  EXPECT_THAT(*info,
              HasSubstr("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048\n"));

  auto leaf = Openssl(dir_.path(), "pkcs12 -in ks.p12 -nokeys -clcerts" + pass);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  EXPECT_EQ(CNs(*leaf), std::vector<std::string>({"localhost"}));
  auto cas = Openssl(dir_.path(), "pkcs12 -in ks.p12 -nokeys -cacerts" + pass);
  ASSERT_TRUE(cas) << cas.error().Message();
  auto ca_names = CNs(*cas);
  std::sort(ca_names.begin(), ca_names.end());
  EXPECT_EQ(ca_names, std::vector<std::string>({"mid", "root"}));

  // And it reads back through our own decoder, leaf first, CAs in the order given.
  auto pair = DecodePKCS12(ks->data, ks->password);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->cert_pem, chain_.leaf_pem + chain_.mid_pem + chain_.root_pem);
}

TEST_F(KeystoreTest, EncodeSkipsOtherBlocksAndTakesTheFirstKeyBlockWhateverItsName) {
  std::string key_body = chain_.leaf_key_pem;
  key_body.replace(key_body.find("PRIVATE KEY"), 11, "SOMETHING");
  key_body.replace(key_body.rfind("PRIVATE KEY"), 11, "SOMETHING");
  std::string certs = "comment before\n-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" +
                      chain_.leaf_pem + chain_.mid_pem;
  auto ks = EncodeKeystore(certs, key_body + chain_.root_pem);
  ASSERT_TRUE(ks) << ks.error().Message();
  auto pair = DecodePKCS12(ks->data, ks->password);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->cert_pem, chain_.leaf_pem + chain_.mid_pem);
}

TEST_F(KeystoreTest, EncodeErrors) {
  ASSERT_TRUE(Openssl(chain_.dir, "genrsa -traditional -out rsa1.key 2048"));
  std::ifstream in(chain_.dir + "/rsa1.key");
  std::string pkcs1((std::istreambuf_iterator<char>(in)), {});
  ASSERT_THAT(pkcs1, StartsWith("-----BEGIN RSA PRIVATE KEY-----"));

  std::string bad_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    std::string want;
  };
  for (const Case& c : {
           Case{"PKCS#1 key", chain_.leaf_pem, pkcs1, "parse private key: "},
           Case{"no key block", chain_.leaf_pem, "just text", "no private key in PEM bundle"},
           Case{"no certificate", chain_.leaf_key_pem, chain_.leaf_key_pem,
                "no certificate in PEM bundle"},
           Case{"unparseable certificate", bad_cert + chain_.leaf_pem, chain_.leaf_key_pem,
                "parse certificate: "},
       }) {
    SCOPED_TRACE(c.name);
    auto ks = EncodeKeystore(c.cert, c.key);
    ASSERT_FALSE(ks);
    EXPECT_THAT(ks.error().Message(), StartsWith(c.want));
  }
}

TEST_F(KeystoreTest, EveryKeystoreHasAFreshPassword) {
  auto a = EncodeKeystore(chain_.leaf_pem, chain_.leaf_key_pem);
  auto b = EncodeKeystore(chain_.leaf_pem, chain_.leaf_key_pem);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->password, b->password);
  for (const auto& p : {a->password, b->password}) {
    EXPECT_TRUE(std::regex_match(p, std::regex("[0-9a-f]{32}"))) << p;
  }
}

TEST_F(KeystoreTest, LeafNotAfterReadsTheFirstCertificate) {
  auto short_lived = MakeChain(dir_.Join("short"), 6);
  ASSERT_TRUE(short_lived);
  auto now = std::chrono::system_clock::now();
  auto end = LeafNotAfter(short_lived->leaf_pem + chain_.root_pem);
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_GT(*end, now + std::chrono::hours(24 * 6) - std::chrono::minutes(5));
  EXPECT_LT(*end, now + std::chrono::hours(24 * 6) + std::chrono::minutes(5));
  EXPECT_FALSE(LeafNotAfter("nothing"));
}

// A certificate's end of validity may lie outside what the system clock's nanoseconds hold
// (1677 to 2262); "99991231235959Z" is the usual "no expiry" date. Such an end is the clock's
// last (or first) time, never an overflowed one.
TEST_F(KeystoreTest, LeafNotAfterBeyondTheClockIsItsLimit) {
  using std::chrono::system_clock;
  using namespace std::chrono;
  struct Case {
    const char* until;
    system_clock::time_point want;
  };
  const Case cases[] = {
      {"99991231235959Z", system_clock::time_point::max()},
      {"22620412000000Z", system_clock::time_point::max()},
      {"22620411000000Z", sys_days(year(2262) / April / 11)},
      {"20300101000000Z", sys_days(year(2030) / January / 1)},
      {"16000101000000Z", system_clock::time_point::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.until);
    auto cert = MakeSelfSigned(dir_.Join(c.until), c.until);
    ASSERT_TRUE(cert) << cert.error().Message();
    auto end = LeafNotAfter(cert->leaf_pem);
    ASSERT_TRUE(end) << end.error().Message();
    EXPECT_EQ(end->time_since_epoch().count(), c.want.time_since_epoch().count());
  }
}

}  // namespace
}  // namespace corvalt::crypto
