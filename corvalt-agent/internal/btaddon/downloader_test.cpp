#include "corvalt-agent/internal/btaddon/downloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "testing/support/eventually.h"
#include "testing/support/run_program.h"

namespace corvalt::agent::btaddon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Eventually;

using ScopedTempDir = ::corvalt::testing::TempDir;

// A bundle server on loopback: "/ok.mjs" serves a small bundle, "/redirect-to-ok" redirects there,
// "/size/<n>.mjs" n bytes,
// "/status/<code>.mjs" that status; "/slow.mjs" waits until released. Counts requests per path.
class BundleServer {
 public:
  BundleServer() {
    server_ = std::make_unique<net::Server>(net::ServerOptions{
        .handler = net::MakeHandler(
            [this](net::Request& req, net::ResponseWriter& w) { Serve(req, w); })});
    EXPECT_TRUE(server_->Start());
  }
  ~BundleServer() {
    Release();
    server_->Close();
  }

  int Port() const { return server_->Port(); }
  std::string URL(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", server_->Port(), path);
  }
  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void Serve(net::Request& req, net::ResponseWriter& w) {
    {
      std::unique_lock lock(mu_);
      ++counts_[req.path];
      cv_.notify_all();
      if (req.path == "/slow.mjs") cv_.wait(lock, [&] { return released_; });
    }
    if (req.path == "/redirect-to-ok") {
      w.Header().Set("Location", "/ok.mjs");
      w.WriteHeader(302);
      return;
    }
    if (req.path.rfind("/status/", 0) == 0) {
      w.WriteHeader(std::stoi(req.path.substr(8)));
      return;
    }
    if (req.path.rfind("/size/", 0) == 0) {
      int64_t size = std::stoll(req.path.substr(6));
      w.Header().Set("Content-Length", std::to_string(size));
      std::string chunk(1 << 20, 'x');
      for (int64_t sent = 0; sent < size;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(chunk.size(), size - sent));
        if (!w.Write(std::string_view(chunk).substr(0, n))) return;
        sent += static_cast<int64_t>(n);
      }
      return;
    }
    w.Write("export default function run() {}\n");
  }

  std::unique_ptr<net::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
  bool released_ = false;
};

Entry Bundle(std::string url, std::string hash = "0123abcdef") {
  return Entry{.mervana_plugin_nlp_id = 1,
               .name = "acme.Addon",
               .classes_path = std::move(url),
               .modified_hash = std::move(hash)};
}

std::vector<std::string> FolderNames(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class DownloaderTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_;
  BundleServer server_;
  Downloader downloader_{fs::path(dir_.path()) / "bt-addons", log::Logger()};
};

TEST_F(DownloaderTest, DownloadsOnceThenServesFromCache) {
  auto path = downloader_.Fetch(Context::Background(), Bundle(server_.URL("/ok.mjs")));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, (fs::path(dir_.path()) / "bt-addons" / "0123abcdef" / "index.mjs").string());
  std::ifstream in(*path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "export default function run() {}\n");
  EXPECT_EQ(FolderNames(fs::path(dir_.path()) / "bt-addons" / "0123abcdef"),
            std::vector<std::string>{"index.mjs"});

  // An old bundle is touched on use, which keeps it out of the next eviction.
  auto old = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(*path, old);
  auto again = downloader_.Fetch(Context::Background(), Bundle(server_.URL("/ok.mjs")));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(server_.Requests("/ok.mjs"), 1);
  EXPECT_GT(fs::last_write_time(*path), old + 30min);
}

TEST_F(DownloaderTest, ConcurrentFetchesOfOneBundleShareOneDownload) {
  Entry entry = Bundle(server_.URL("/slow.mjs"));
  auto first = std::async(std::launch::async,
                          [&] { return downloader_.Fetch(Context::Background(), entry); });
  ASSERT_TRUE(Eventually([&] { return server_.Requests("/slow.mjs") == 1; }));
  auto second = std::async(std::launch::async,
                           [&] { return downloader_.Fetch(Context::Background(), entry); });
  ASSERT_TRUE(Eventually([&] { return downloader_.JoinedCallers(entry.modified_hash) == 2; }));
  server_.Release();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(server_.Requests("/slow.mjs"), 1);
}

TEST_F(DownloaderTest, GoneBundlesAreRememberedOtherFailuresRetried) {
  struct Case {
    int status;
    bool remembered;
  };
  const Case cases[] = {{404, true}, {410, true}, {500, false}, {403, false}};
  for (const auto& c : cases) {
    std::string path = fmt::format("/status/{}.mjs", c.status);
    Entry entry = Bundle(server_.URL(path), fmt::format("beef{}", c.status));
    auto first = downloader_.Fetch(Context::Background(), entry);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Message(), fmt::format("btaddon: get bundle \"acme.Addon\": {} {}",
                                                   c.status, net::StatusText(c.status)));
    auto second = downloader_.Fetch(Context::Background(), entry);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), first.error().Message());
    EXPECT_EQ(server_.Requests(path), c.remembered ? 1 : 2) << c.status;
    // Nothing is left in the slot.
    EXPECT_TRUE(FolderNames(fs::path(dir_.path()) / "bt-addons" / entry.modified_hash).empty());
  }
}

TEST_F(DownloaderTest, OversizedBundleLeavesNothingBehindExactCapIsAccepted) {
  Entry too_big = Bundle(server_.URL(fmt::format("/size/{}.mjs", kMaxBundleBytes + 1)), "aa");
  auto r = downloader_.Fetch(Context::Background(), too_big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "btaddon: bundle \"acme.Addon\" exceeds max size 134217728 bytes");
  EXPECT_TRUE(FolderNames(fs::path(dir_.path()) / "bt-addons" / "aa").empty());

  Entry at_cap = Bundle(server_.URL(fmt::format("/size/{}.mjs", kMaxBundleBytes)), "bb");
  auto ok = downloader_.Fetch(Context::Background(), at_cap);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(*ok)), kMaxBundleBytes);
  EXPECT_EQ(FolderNames(fs::path(dir_.path()) / "bt-addons" / "bb"),
            std::vector<std::string>{"index.mjs"});
}

TEST_F(DownloaderTest, RefusesHashesAndAddressesThatAreNotSafe) {
  struct Case {
    Entry entry;
    std::string error_prefix;
  };
  std::string ok_url = server_.URL("/ok.mjs");
  const Case cases[] = {
      {Bundle(ok_url, ""), "btaddon: entry missing modifiedHash"},
      {Bundle("", "abc"), "btaddon: entry missing classesPath"},
      {Bundle(ok_url, "../escape"), "btaddon: invalid modifiedHash \"../escape\""},
      {Bundle(ok_url, ".."), "btaddon: invalid modifiedHash"},
      {Bundle(ok_url, "ab/cd"), "btaddon: invalid modifiedHash"},
      {Bundle(ok_url, "/etc"), "btaddon: invalid modifiedHash"},
      {Bundle(ok_url, "abc def"), "btaddon: invalid modifiedHash"},
      {Bundle(ok_url, std::string(129, 'a')), "btaddon: invalid modifiedHash"},
      {Bundle("http://203.0.113.7/a.mjs", "abc"),
       "btaddon: new request: bundle URL must use https: http://203.0.113.7/a.mjs"},
      {Bundle("ftp://127.0.0.1/a.mjs", "abd"), "btaddon: new request: bundle URL must use https"},
  };
  for (const auto& c : cases) {
    auto r = downloader_.Fetch(Context::Background(), c.entry);
    ASSERT_FALSE(r) << c.entry.modified_hash;
    EXPECT_EQ(r.error().Message().rfind(c.error_prefix, 0), 0u) << r.error().Message();
  }
  // Nothing was created outside the cache root.
  EXPECT_EQ(FolderNames(fs::path(dir_.path())), std::vector<std::string>{"bt-addons"});

  auto mixed_case = downloader_.Fetch(Context::Background(), Bundle(ok_url, "ABCdef0"));
  EXPECT_TRUE(mixed_case) << mixed_case.error().Message();

  // Plain http only from this machine: the name localhost or a loopback address. A name that
  // only starts like a loopback address is looked up like any other name and may lead anywhere.
  struct HostCase {
    std::string host;
    bool loopback;
  };
  const HostCase hosts[] = {
      {"127.evil.example", false},
      {"127.0.0.1.example", false},
      {"localhost.example", false},
      {"localhost", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"[::1]", true},
      {"[::ffff:127.0.0.1]", true},
  };
  int n = 0;
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.host);
    const std::string url = fmt::format("http://{}:{}/ok.mjs", c.host, server_.Port());
    auto r = downloader_.Fetch(Context::Background(), Bundle(url, fmt::format("cafe{}", n++)));
    if (!c.loopback) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "btaddon: new request: bundle URL must use https: " + url);
    } else if (!r) {
      // Allowed to try: the bundle server listens on 127.0.0.1 only, so over IPv6 it fails on
      // the connection rather than on the scheme.
      EXPECT_EQ(r.error().Message().find("https"), std::string::npos) << r.error().Message();
    }
  }
}

// An https bundle server on loopback (throwaway CA) whose "/to/<url>" answers 302 to <url>;
// anything else serves a small bundle.
class TlsBundleServer {
 public:
  TlsBundleServer() {
    auto certs = net::testing::GenerateTestCerts();
    EXPECT_TRUE(certs.has_value());
    auto files = certs->WriteFiles(dir_.path());
    EXPECT_TRUE(files.has_value());
    ca_file_ = files->ca;
    server_ = std::make_unique<net::Server>(net::ServerOptions{
        .handler = net::MakeHandler([](net::Request& req, net::ResponseWriter& w) {
          if (req.path.rfind("/to/", 0) == 0) {
            w.Header().Set("Location", req.path.substr(4));
            w.WriteHeader(302);
            return;
          }
          (void)w.Write("export default function run() {}\n");
        }),
        .tls = certs->ServerConfig()});
    EXPECT_TRUE(server_->Start());
  }
  ~TlsBundleServer() { server_->Close(); }

  std::string URL(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", server_->Port(), path);
  }
  // A client that trusts the throwaway CA.
  std::shared_ptr<net::Client> Client() const {
    return std::make_shared<net::Client>(net::ClientOptions{.ca_file = ca_file_});
  }

 private:
  ScopedTempDir dir_;
  std::string ca_file_;
  std::unique_ptr<net::Server> server_;
};

// A bundle asked for over https must not arrive in the clear by way of a redirect, even from a
// server of this machine; redirects that stay on https are followed.
TEST(DownloaderRedirectTest, HttpsNeverRedirectsToPlainHttp) {
  ScopedTempDir dir;
  BundleServer plain;
  TlsBundleServer tls;
  Downloader downloader(fs::path(dir.path()) / "bt-addons", log::Logger(),
                        DownloaderOptions{.http = tls.Client()});

  auto lowered = downloader.Fetch(Context::Background(),
                                  Bundle(tls.URL("/to/" + plain.URL("/ok.mjs")), "aa01"));
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().Message().rfind("btaddon: get bundle \"acme.Addon\": ", 0), 0u)
      << lowered.error().Message();
  EXPECT_EQ(plain.Requests("/ok.mjs"), 0);
  EXPECT_TRUE(FolderNames(fs::path(dir.path()) / "bt-addons" / "aa01").empty());

  auto kept =
      downloader.Fetch(Context::Background(), Bundle(tls.URL("/to/" + tls.URL("/b.mjs")), "aa02"));
  EXPECT_TRUE(kept) << kept.error().Message();

  // Plain http is only ever asked for on this machine; its redirects are followed as they are.
  auto local =
      downloader.Fetch(Context::Background(), Bundle(plain.URL("/redirect-to-ok"), "aa03"));
  EXPECT_TRUE(local) << local.error().Message();
}

// Writes a slot of `bytes` (sparse, so the test needs no real disk space) last touched `age` ago.
void MakeSlot(const fs::path& root, const std::string& name, int64_t bytes,
              std::chrono::seconds age) {
  fs::create_directories(root / name / "sub");
  auto file = root / name / "sub" / "index.mjs";
  { std::ofstream(file).put('x'); }
  fs::resize_file(file, static_cast<uintmax_t>(bytes));
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

TEST(CacheManagerTest, EvictsOldestSlotsButSparesRecentlyTouchedOnes) {
  ScopedTempDir dir;
  auto root = fs::path(dir.path()) / "bt-addons";
  constexpr int64_t kMiB = 1 << 20;
  MakeSlot(root, "old", 300 * kMiB, 10min);
  MakeSlot(root, "recent30", 300 * kMiB, 30s);
  MakeSlot(root, "recent20", 300 * kMiB, 20s);
  { std::ofstream(root / "stray-file") << "ignored"; }

  auto logger_sink = std::make_shared<log::MemorySink>();
  log::Logger logger(log::LoggerOptions{
      .outputs = {log::Output{log::NewJsonEncoder({.caller = false}), logger_sink,
                              log::AtomicLevel(log::Level::kDebug)}}});
  CacheManager cache(root, kDefaultCacheMaxBytes, logger);
  ASSERT_TRUE(cache.EvictIfNeeded());
  // 600 MiB remain, above the cap: the two recent slots may be in use.
  EXPECT_EQ(FolderNames(root), (std::vector<std::string>{"recent20", "recent30", "stray-file"}));

  int evicted = 0, skipped = 0;
  for (const auto& line : logger_sink->Lines()) {
    auto j = nlohmann::json::parse(line);
    if (j["msg"] == "cache: evicted slot") {
      ++evicted;
      EXPECT_EQ(j["bytes"], 300 * kMiB);
      EXPECT_EQ(j["slot"], (root / "old").string());
    }
    if (j["msg"] == "cache: skipping recently-touched slot") ++skipped;
  }
  EXPECT_EQ(evicted, 1);
  EXPECT_EQ(skipped, 2);
}

TEST(CacheManagerTest, StopsOnceUnderTheCapAndToleratesAMissingRoot) {
  ScopedTempDir dir;
  auto root = fs::path(dir.path()) / "bt-addons";
  CacheManager missing(root, 100, log::Logger());
  EXPECT_TRUE(missing.EvictIfNeeded());

  MakeSlot(root, "a", 60, 3h);
  MakeSlot(root, "b", 60, 2h);
  MakeSlot(root, "c", 60, 1h);
  fs::create_directories(root / "empty");
  CacheManager cache(root, 130, log::Logger());
  ASSERT_TRUE(cache.EvictIfNeeded());
  // The empty slot counts as the oldest and goes first, freeing nothing; removing "a" then
  // brings the total to 120.
  EXPECT_EQ(FolderNames(root), (std::vector<std::string>{"b", "c"}));
}

TEST(MaxBytesFromEnvTest, Table) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t want;
  };
  const Case cases[] = {
      {nullptr, kDefaultCacheMaxBytes},
      {"0", kDefaultCacheMaxBytes},
      {"-5", kDefaultCacheMaxBytes},
      {"lots", kDefaultCacheMaxBytes},
      {"12x", kDefaultCacheMaxBytes},
      {"", kDefaultCacheMaxBytes},
      {"1048576", 1048576},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("CV_BT_ADDON_CACHE_MAX_BYTES");
    } else {
      ::setenv("CV_BT_ADDON_CACHE_MAX_BYTES", c.value, 1);
    }
    EXPECT_EQ(MaxBytesFromEnv(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("CV_BT_ADDON_CACHE_MAX_BYTES");
}

}  // namespace
}  // namespace corvalt::agent::btaddon
