/*
 * Runs the certificate code against a local HTTP server that plays both the web application and
 * the presigned storage, with real chains and keystores made by the openssl tool. Tests put files
 * in the cache folder, script the server's reply, and call ResolveServerCert, or
 * LoadCachedServerCert where the clock must be fixed. They then compare the returned bundle, the
 * files left on disk, the requests the server recorded and the log messages. The chains are shared
 * by the suite, while the data directory, server and log sink belong to one test.
 */
#include "corvalt-client/internal/webapp/servercert.h"

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "foundation/crypto/testing/openssl_cli.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/server.h"
#include "testing/support/run_program.h"

namespace corvalt::client::webapp {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// EVP_EncodeBlock writes four characters for every three input bytes, rounded up, plus a
// terminating NUL, so the buffer has one byte extra. Two bytes of input give 4 * ((2 + 2) / 3) + 1
// = 5 bytes of room and n = 4, and the resize drops the NUL.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The certificate route of the web application and a presigned storage address, answered from
// a script; the paths asked for are recorded.
class FakeCertServer {
 public:
  FakeCertServer() {
    server_ = std::make_unique<net::Server>(net::ServerOptions{
        .handler = net::MakeHandler([this](net::Request& req, net::ResponseWriter& w) {
          // The handler runs on the server's side while the test thread calls Serve and Requests,
          // so the script and the record are both reached under this lock.
          std::lock_guard lock(mu_);
          // The mark makes a request with credentials differ from the plain text the tests expect,
          // so an exact comparison of the list also proves that none were sent. The query is not
          // part of the recorded path.
          seen_.push_back(req.method + " " + req.path +
                          (req.headers.Get("Authorization") ? " +auth" : ""));
          if (req.path == "/api/agents/certificate") {
            w.Header().Set("Content-Type", "application/json");
            w.WriteHeader(200);
            (void)w.Write(config_);
          } else if (req.path == "/storage/server.p12") {
            w.WriteHeader(storage_status_);
            (void)w.Write(storage_);
          } else {
            w.WriteHeader(404);
          }
        })});
    EXPECT_TRUE(server_->Start());
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  // The query stands in for a signature; FetchTable looks for its name in error messages to show
  // that the address does not leak into them.
  std::string PresignedURL() const { return URL() + "/storage/server.p12?X-Sig=abc"; }
  // The certificate reply: keystore inline and/or behind the presigned address.
  void Serve(const std::string& inline_p12, const std::string& presigned_p12,
             const std::string& password, int storage_status = 200) {
    // An empty presigned_p12 leaves the address empty as well, and an empty inline_p12 encodes to
    // an empty string. Passing both empty therefore gives the reply that has no certificate at
    // all.
    nlohmann::json j = {{"certificatePresignedURL", presigned_p12.empty() ? "" : PresignedURL()},
                        {"certificate", Base64(inline_p12)},
                        {"key", Base64(password)},
                        {"httpPort", 8383},
                        {"httpsPort", 8484}};
    std::lock_guard lock(mu_);
    config_ = j.dump();
    storage_ = presigned_p12;
    storage_status_ = storage_status;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::string config_ = "{}";
  std::string storage_;
  int storage_status_ = 200;
  std::vector<std::string> seen_;
  // Declared last so that it is destroyed first, before the mutex and strings that its handler
  // uses.
  std::unique_ptr<net::Server> server_;
};

// Holds what the tests share: three chains made once for the suite, and a fresh data directory,
// fake server and in-memory log for each test.
class ServerCertTest : public ::testing::Test {
 protected:
  // Chains are made once: the openssl tool takes a moment for each.
  static void SetUpTestSuite() {
    dir_ = new corvalt::testing::TempDir();
    // The lifetimes lie on both sides of the seven-day renewal margin: 8 days is still usable from
    // the cache, 6 days is not, and 30 days is what a fetch delivers.
    for (auto [chain, days, name] : {std::tuple{&fresh_, 30, "fresh"},
                                     {&valid8_, 8, "valid8"},
                                     {&expiring6_, 6, "expiring6"}}) {
      auto c = crypto::testing::MakeChain(dir_->Join(name), days);
      ASSERT_TRUE(c) << c.error().Message();
      *chain = *c;
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override { data_dir_ = work_.Join("data"); }

  // The wait hook returns true at once, so any pause the HTTP client asks for costs the test no
  // time.
  std::shared_ptr<Client> Web() const {
    auto http = std::make_shared<httpclient::Client>(
        httpclient::Options{.wait = [](const Context&, SteadyClock::duration) { return true; }});
    return New(fake_.URL(), http);
  }
  // Both streams are temporaries that close at the end of their statement, so the content is on
  // disk before the code under test reads it. The files get default modes, not the 0600 that
  // CacheServerCert sets.
  void Cache(const std::string& cert, const std::string& key) {
    fs::create_directories(data_dir_ + "/certs");
    std::ofstream(data_dir_ + "/certs/server.crt") << cert;
    std::ofstream(data_dir_ + "/certs/server.key") << key;
  }
  // A file that is missing reads as an empty string, which then fails the comparison with the
  // expected PEM.
  std::string ReadFile(const std::string& rel) const {
    std::ifstream in(data_dir_ + "/" + rel);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Leaf first, the order CertPEM has, so a decoded or cached bundle can be compared with it as
  // plain text.
  std::string Chain(const crypto::testing::Chain& c) const {
    return c.leaf_pem + c.mid_pem + c.root_pem;
  }
  // Joins level and message, for example "info using cached web-server certificate", so one
  // comparison covers the wording, the level and the order of the lines.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      auto e = nlohmann::json::parse(line);
      out.push_back(e["level"].get<std::string>() + " " + e["msg"].get<std::string>());
    }
    return out;
  }
  // Uses the default system clock, which is why the chains are made with lifetimes counted in days
  // from the run.
  Result<CertBundle> Resolve() {
    return ResolveServerCert(Context::Background(), *Web(), data_dir_, logger_);
  }

  static corvalt::testing::TempDir* dir_;
  static crypto::testing::Chain fresh_, valid8_, expiring6_;
  corvalt::testing::TempDir work_;
  std::string data_dir_;
  FakeCertServer fake_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // Must follow sink_, which its initializer reads. The debug level is needed to see the cache
  // failures, since they are logged no higher.
  log::Logger logger_{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink_,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};
};

corvalt::testing::TempDir* ServerCertTest::dir_ = nullptr;
crypto::testing::Chain ServerCertTest::fresh_, ServerCertTest::valid8_, ServerCertTest::expiring6_;

TEST_F(ServerCertTest, CacheValidForMoreThanAWeekIsUsedWithoutACall) {
  Cache(Chain(valid8_), valid8_.leaf_key_pem);
  auto b = Resolve();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->CertPEM, Chain(valid8_));
  EXPECT_EQ(b->KeyPEM, valid8_.leaf_key_pem);
  // An empty record shows that the cache alone answered; the server was given no certificate to
  // serve in this test.
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(Messages(), std::vector<std::string>{"info using cached web-server certificate"});
}

// A cached certificate that ends past what the clock holds ("99991231235959Z": no expiry) is
// used; one that ended before the clock's first time is fetched anew. Neither end overflows into
// the other on its way to the comparison.
TEST_F(ServerCertTest, CacheEndingOutsideTheClockIsJudgedByItsEnd) {
  struct Case {
    const char* until;
    bool used;
  };
  for (const Case& c : {Case{"99991231235959Z", true}, Case{"16000101000000Z", false}}) {
    SCOPED_TRACE(c.until);
    auto cert = crypto::testing::MakeSelfSigned(work_.Join(c.until), c.until);
    ASSERT_TRUE(cert) << cert.error().Message();
    Cache(cert->leaf_pem, cert->leaf_key_pem);
    // The clock is held at the start of 2030, so the result depends on the two end dates and not
    // on the day of the run. Calling the loader directly keeps a refused certificate from leading
    // to a fetch.
    auto b = LoadCachedServerCert(data_dir_, logger_, [] {
      return std::chrono::system_clock::time_point(
          std::chrono::sys_days(std::chrono::year(2030) / 1 / 1));
    });
    EXPECT_EQ(b.has_value(), c.used);
  }
}

TEST_F(ServerCertTest, CacheNearExpiryIsFetchedAnewAndBothFilesReplaced) {
  Cache(Chain(expiring6_), expiring6_.leaf_key_pem);
  auto p12 = crypto::testing::ExportPKCS12(fresh_, "pw");
  ASSERT_TRUE(p12);
  fake_.Serve(*p12, "", "pw");
  auto b = Resolve();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->CertPEM, Chain(fresh_));
  EXPECT_EQ(ReadFile("certs/server.crt"), Chain(fresh_));
  EXPECT_EQ(ReadFile("certs/server.key"), fresh_.leaf_key_pem);
  // The certificate call carries no credentials.
  EXPECT_EQ(fake_.Requests(), std::vector<std::string>{"GET /api/agents/certificate"});
  EXPECT_EQ(Messages(), (std::vector<std::string>{"info cached cert near expiry; refetching",
                                                  "info using cloud web-server certificate"}));
  // The first line is the expiry notice. Its date changes with each run, so just the presence of
  // the field is checked.
  EXPECT_THAT(sink_->Lines()[0], HasSubstr(R"("notAfter":")"));
}

TEST_F(ServerCertTest, FetchTable) {
  auto p12 = crypto::testing::ExportPKCS12(fresh_, "pw");
  auto legacy = crypto::testing::ExportPKCS12(fresh_, "old", "-legacy");
  // Holds a different chain under the same password, so a result equal to the fresh chain proves
  // which of the two keystores was opened.
  auto other = crypto::testing::ExportPKCS12(valid8_, "pw");
  ASSERT_TRUE(p12 && legacy && other);
  struct Case {
    std::string name;
    // A null function means the row starts with no cache folder.
    std::function<void()> cache;  // what the cache holds before the start
    std::string inline_p12, presigned_p12, password;
    int storage_status;
    std::string want_err;  // "" = success with the fresh chain
    std::vector<std::string> want_requests;
    // Left empty, it means that the row makes no claim about debug lines.
    std::string want_debug;
  };
  const std::string kCfg = "GET /api/agents/certificate";
  const std::string kStore = "GET /storage/server.p12";
  // In the first row the cached chain has 8 days left and would pass the expiry check, so the
  // foreign key is the one reason to refuse it.
  const Case cases[] = {
      {"key of another certificate in the cache",
       [&] { Cache(Chain(valid8_), fresh_.leaf_key_pem); },
       *p12,
       "",
       "pw",
       200,
       "",
       {kCfg},
       "debug cached cert unreadable; refetching"},
      {"inline wins over the presigned address", nullptr, *p12, *other, "pw", 200, "", {kCfg}, ""},
      {"presigned address", nullptr, "", *p12, "pw", 200, "", {kCfg, kStore}, ""},
      {"an RC2-40 keystore", nullptr, "", *legacy, "old", 200, "", {kCfg, kStore}, ""},
      {"neither",
       nullptr,
       "",
       "",
       "pw",
       200,
       "fetch web-server cert: web-server cert is empty",
       {kCfg},
       ""},
      {"presigned 403",
       nullptr,
       "",
       *p12,
       "pw",
       403,
       "fetch web-server cert: download web-server cert: unexpected status 403",
       {kCfg, kStore},
       ""},
      {"wrong password, with a usable-looking but expiring cache",
       [&] { Cache(Chain(expiring6_), expiring6_.leaf_key_pem); },
       *p12,
       "",
       "wrong",
       200,
       "fetch web-server cert: decode pkcs12: ",
       {kCfg},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCertServer fake;
    // The rows share one data directory. Without this, the fresh certificate cached by one row
    // would satisfy the next one and no request would be made.
    fs::remove_all(data_dir_);
    sink_ = std::make_shared<log::MemorySink>();
    // The logger is rebuilt together with the sink because the old one still writes to the sink of
    // the previous row.
    logger_ = log::Logger(
        log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink_,
                                                   log::AtomicLevel(log::Level::kDebug)}}});
    if (c.cache) c.cache();
    fake.Serve(c.inline_p12, c.presigned_p12, c.password, c.storage_status);
    auto http = std::make_shared<httpclient::Client>(
        httpclient::Options{.wait = [](const Context&, SteadyClock::duration) { return true; }});
    auto b = ResolveServerCert(Context::Background(), *New(fake.URL(), http), data_dir_, logger_);
    std::vector<std::string> got;
    for (auto r : fake.Requests()) got.push_back(r);
    EXPECT_EQ(got, c.want_requests);
    if (c.want_err.empty()) {
      ASSERT_TRUE(b) << b.error().Message();
      EXPECT_EQ(b->CertPEM, Chain(fresh_));
      EXPECT_EQ(b->KeyPEM, fresh_.leaf_key_pem);
      EXPECT_EQ(ReadFile("certs/server.crt"), Chain(fresh_));
      // Rows with a prepared cache made the folder through the fixture, with default modes that
      // CacheServerCert leaves alone.
      if (!c.cache) {  // a folder the client made
        EXPECT_EQ(fs::status(data_dir_ + "/certs").permissions() & fs::perms::all,
                  fs::perms::owner_all);
      }
      // This holds for rows with a prepared cache too: replacing a file also replaces the default
      // modes it was created with.
      for (auto f : {"/certs/server.crt", "/certs/server.key"}) {
        EXPECT_EQ(fs::status(data_dir_ + f).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
      }
    } else {
      ASSERT_FALSE(b);
      // A prefix is enough because the wrong-password row ends in the decoder's own text.
      EXPECT_THAT(b.error().Message(), StartsWith(c.want_err));
      EXPECT_THAT(b.error().Message(), Not(HasSubstr("X-Sig")));
    }
    if (!c.want_debug.empty()) {
      EXPECT_THAT(Messages(), Contains(c.want_debug));
    }
  }
}

// The cached chain has 6 days left, so it is refused and a fetch is needed; with nothing expected
// to listen on port 1, the start fails instead of using the old certificate.
TEST_F(ServerCertTest, UnreachableWebApplicationFailsTheStart) {
  Cache(Chain(expiring6_), expiring6_.leaf_key_pem);
  auto http = std::make_shared<httpclient::Client>(
      httpclient::Options{.wait = [](const Context&, SteadyClock::duration) { return true; }});
  auto b = ResolveServerCert(Context::Background(), *New("http://127.0.0.1:1", http), data_dir_,
                             logger_);
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().Message(), StartsWith("fetch web-server cert: "));
  EXPECT_EQ(ReadFile("certs/server.crt"), Chain(expiring6_));  // the old cache stays
}

TEST_F(ServerCertTest, UnwritableCacheIsLoggedAndTheCertificateStillUsed) {
  fs::create_directories(data_dir_);
  // A plain file with the folder's name makes reading the cache fail silently and creating the
  // folder fail with an error, hence exactly one debug line before the final message.
  std::ofstream(data_dir_ + "/certs") << "a file where the folder should be";
  auto p12 = crypto::testing::ExportPKCS12(fresh_, "pw");
  ASSERT_TRUE(p12);
  fake_.Serve(*p12, "", "pw");
  auto b = Resolve();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(Messages(), (std::vector<std::string>{"debug cache server cert dir failed",
                                                  "info using cloud web-server certificate"}));
}

TEST_F(ServerCertTest, KeystoreOfTheResolvedCertificateReadsBack) {
  auto ks = EncodeKeystore(Chain(fresh_), fresh_.leaf_key_pem);
  ASSERT_TRUE(ks) << ks.error().Message();
  // Sends the encoded keystore back through the presigned route with its generated password, so
  // encoding, download and decoding are checked as one round trip.
  fake_.Serve(ks->data, "", ks->password);
  auto b = Resolve();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->CertPEM, Chain(fresh_));
}

}  // namespace
}  // namespace corvalt::client::webapp
