/*
 * Runs the client, its download cache and the prober against local HTTP and TLS servers and checks
 * both the results and the requests that reached the server. A ScriptedServer picks each reply
 * from the request and its arrival number and keeps a copy of what it received. TestOptions plugs
 * Waits and Outcomes into the client in place of real back-off and real outcome reporting, so a
 * test can read the exact waits and reports afterwards. Both hand out lambdas that hold their own
 * address, so they must be declared before the Client that uses them and outlive it.
 */
#include "corvalt-client/internal/httpclient/httpclient.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/json/nlohmann.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/file.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::httpclient {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One received request, copied out of the handler's objects so that it can be read after the
// handler has returned.
struct Seen {
  std::string method;
  std::string target;
  net::Headers headers;
  std::string body;
};

// Scripts fill this by position, as in Reply{503, "busy"}, so a new field belongs at the end and
// the order of the present ones must stay.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stream = false;  // sent in two flushed parts, so without a length announced
};

// A local server that answers from a script and records what it received.
class ScriptedServer {
 public:
  using Script = std::function<Reply(const Seen&, int index)>;

  // With port 0 the system picks a free port, which URL() reads back from the server. A fixed port
  // is for tests that must know the address before the server exists.
  explicit ScriptedServer(int port = 0) {
    net::ServerOptions o;
    o.port = port;
    o.handler = net::MakeHandler([this](net::Request& req, net::ResponseWriter& w) {
      // The body is read to its end before the script runs, up to 1 GiB. A failed read is recorded
      // as an empty body, so it shows up in the test's comparison of bodies.
      Seen s{req.method, req.target, req.headers, req.body->ReadAll(1 << 30).value_or("")};
      Script script;
      int index = 0;
      {
        // The lock covers the recording and the copy of the script, not the script's run. A script
        // may therefore call Requests() or SetScript() without deadlocking on this non-recursive
        // mutex.
        std::lock_guard lock(mu_);
        // Taken before the push, so the first request has index 0. Recording and numbering under
        // one lock keeps the index equal to the request's place in Requests().
        index = static_cast<int>(seen_.size());
        seen_.push_back(s);
        script = script_;
      }
      // Without a script the answer is a plain 200 with no body.
      Reply r = script ? script(s, index) : Reply{};
      // Headers must be set before WriteHeader, which fixes the head of the reply.
      for (auto& [k, v] : r.headers) w.Header().Set(k, v);
      w.WriteHeader(r.status);
      // The flush sends the head and the first half while the rest is still unwritten. For ten
      // bytes the parts are five and five; with an odd size the second part is one byte longer.
      if (r.stream) {
        (void)w.Write(r.body.substr(0, r.body.size() / 2));
        (void)w.Flush();
        (void)w.Write(r.body.substr(r.body.size() / 2));
      } else if (!r.body.empty()) {
        (void)w.Write(r.body);
      }
    });
    server_ = std::make_unique<net::Server>(std::move(o));
    // A fatal ASSERT returns from the enclosing function and cannot be used in a constructor,
    // hence EXPECT.
    EXPECT_TRUE(server_->Start());
  }

  // May be called while the server runs. Earlier requests stay recorded, so the index given to the
  // new script goes on counting instead of starting again at 0.
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // Returns a copy made under the lock, so the caller can walk it while the server is still taking
  // requests.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string URL(std::string_view path = "/") const {
    return fmt::format("http://127.0.0.1:{}{}", server_->Port(), path);
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  Script script_;
  // Declared last so that it is destroyed first: its handler uses the mutex, the record and the
  // script above.
  std::unique_ptr<net::Server> server_;
};

// Records back-off waits instead of sleeping; `on_wait` may act (start a server, cancel).
struct Waits {
  std::vector<std::chrono::milliseconds> waits;
  std::function<void(int)> on_wait;
  // The returned function answers true when the caller may go on and false once the context is
  // done, like a wait that was interrupted.
  Wait Func() {
    return [this](const Context& ctx, SteadyClock::duration d) {
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      // Gets the count of waits so far, starting at 1. It runs before the context is looked at, so
      // a cancel made here already ends this same wait.
      if (on_wait) on_wait(static_cast<int>(waits.size()));
      return !ctx.Done();
    };
  }
};

// Collects one entry per on_result call, in order: true for a transport failure, false for a call
// that got its reply. An empty list means that nothing was reported.
struct Outcomes {
  std::vector<bool> seen;
  std::function<void(bool)> Func() {
    return [this](bool transport_failure) { seen.push_back(transport_failure); };
  }
};

// Retries and delay stay at zero, so the defaults hold: two repeats after the first attempt, with
// waits of 100 ms and then 200 ms. The version and type headers are left empty on purpose for the
// header test.
Options TestOptions(Waits& waits, Outcomes& outcomes) {
  Options o;
  o.headers.agent_hostname = "host-1";
  o.headers.user_agent = "CorvaltAgent";
  o.wait = waits.Func();
  o.on_result = outcomes.Func();
  // Forces direct connections. Without a function the client would follow the proxy variables of
  // the machine running the tests, and loopback requests could go elsewhere.
  o.proxy = [](std::string_view) -> Result<std::optional<std::string>> { return std::nullopt; };
  return o;
}

// A port on which nothing listens, and which no other test of a parallel run takes meanwhile.
int ClosedPort() {
  const int port = corvalt::testing::UnusedFixedPort();
  EXPECT_NE(port, 0);
  return port;
}

using namespace std::chrono_literals;

TEST(ClientRetry, ServiceUnavailableThreeTimesFailsAfterDoublingWaits) {
  ScriptedServer server;
  server.SetScript([](const Seen&, int) { return Reply{503, "busy"}; });
  Waits waits;
  Outcomes outcomes;
  Client c(TestOptions(waits, outcomes));
  auto st = c.GetJSON(Context::Background(), server.URL("/api"), "", {});
  ASSERT_FALSE(st);
  // Running out of attempts gives the retry loop's own error, not a StatusError with the reply's
  // body "busy".
  EXPECT_EQ(st.error().Message(), "retryable status 503");
  // Three attempts have two gaps between them; there is no wait after the last attempt.
  EXPECT_THAT(waits.waits, ElementsAre(100ms, 200ms));
  // The call failed, yet a reply did arrive, so the outcome is not a transport failure.
  EXPECT_THAT(outcomes.seen, ElementsAre(false));
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(ClientRetry, RefusedThreeTimesReportsTransportFailure) {
  Waits waits;
  Outcomes outcomes;
  Client c(TestOptions(waits, outcomes));
  auto st =
      c.GetJSON(Context::Background(), fmt::format("http://127.0.0.1:{}/", ClosedPort()), "", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(net::kErrConnectionRefused)) << st.error().Message();
  EXPECT_THAT(waits.waits, ElementsAre(100ms, 200ms));
  // Reported once for the whole call, not once for each of the three refused attempts.
  EXPECT_THAT(outcomes.seen, ElementsAre(true));
}

TEST(ClientRetry, RefusedThenAnsweredReportsSuccess) {
  // The port is chosen first and left closed, so the first attempt is refused and the second finds
  // a server at the same address.
  const int port = ClosedPort();
  std::unique_ptr<ScriptedServer> server;
  Waits waits;
  // The server comes up during the first back-off wait.
  waits.on_wait = [&](int) {
    // The check keeps a later wait from starting a second server on the port.
    if (!server) server = std::make_unique<ScriptedServer>(port);
  };
  Outcomes outcomes;
  Client c(TestOptions(waits, outcomes));
  EXPECT_TRUE(c.Ping(Context::Background(), fmt::format("http://127.0.0.1:{}/", port)));
  EXPECT_THAT(waits.waits, ElementsAre(100ms));
  // The last attempt decides the outcome: the refusal before it leaves no trace in the report.
  EXPECT_THAT(outcomes.seen, ElementsAre(false));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST(ClientRetry, InternalErrorIsNotRepeated) {
  ScriptedServer server;
  server.SetScript([](const Seen&, int) { return Reply{500, R"({"message":"boom"})"}; });
  Waits waits;
  Outcomes outcomes;
  Client c(TestOptions(waits, outcomes));
  JSONResponse resp;
  // A 500 is not retryable, so it comes back from the first attempt as a StatusError. The response
  // record is filled all the same, which lets a caller read the status next to the error.
  auto st = c.DoJSON(
      Context::Background(),
      [&]() -> Result<net::ClientRequest> { return net::ClientRequest{.url = server.URL()}; }, {},
      &resp);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsStatus(st.error(), 500));
  EXPECT_FALSE(IsStatus(st.error(), 404));
  EXPECT_EQ(st.error().Message(), R"(http 500: {"message":"boom"})");
  EXPECT_EQ(resp.status_code, 500);
  EXPECT_TRUE(waits.waits.empty());
  EXPECT_THAT(outcomes.seen, ElementsAre(false));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(ClientRetry, CancelDuringWaitReturnsContextErrorWithoutOutcome) {
  ScriptedServer server;
  server.SetScript([](const Seen&, int) { return Reply{502, ""}; });
  auto [ctx, cancel] = Context::Background().WithCancel();
  Waits waits;
  // The init-capture gives the lambda an ordinary reference, because C++17 does not let a lambda
  // capture a structured binding directly.
  waits.on_wait = [&cancel = cancel](int) { cancel(); };
  Outcomes outcomes;
  Client c(TestOptions(waits, outcomes));
  auto st = c.Ping(ctx, server.URL());
  ASSERT_FALSE(st);
  // The cancellation is what the caller sees, not the 502 that led to the wait.
  EXPECT_TRUE(st.error().Is(kErrCanceled)) << st.error().Message();
  // A cancelled call reports neither true nor false, since it ended by the caller's choice and not
  // by the transport.
  EXPECT_TRUE(outcomes.seen.empty());
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(ClientRetry, BuildErrorEndsAtOnce) {
  Waits waits;
  Outcomes outcomes;
  Client c(TestOptions(waits, outcomes));
  int builds = 0;
  // The builder runs once per attempt, so one build shows that its error is not repeated. Nothing
  // was sent, and so no outcome is reported either.
  auto st = c.DoJSON(Context::Background(),
                     [&]() -> Result<net::ClientRequest> {
                       ++builds;
                       return Failf("no request");
                     },
                     {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no request");
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE(outcomes.seen.empty());
}

TEST(ClientRetry, ProxyFunctionErrorIsATransportFailure) {
  ScriptedServer server;
  Waits waits;
  Outcomes outcomes;
  auto o = TestOptions(waits, outcomes);
  // The proxy function is asked before any connection is made. Its error counts as a transport
  // failure, and the server sees no request at all.
  o.proxy = [](std::string_view) -> Result<std::optional<std::string>> {
    return Failf("resolver down");
  };
  Client c(std::move(o));
  auto st = c.Ping(Context::Background(), server.URL());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("resolver down"));
  EXPECT_THAT(outcomes.seen, ElementsAre(true));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ClientHeaders, IdentifyingHeadersAndCallerWins) {
  ScriptedServer server;
  Waits waits;
  Outcomes outcomes;
  {
    Client c(TestOptions(waits, outcomes));
    net::ClientRequest req{.url = server.URL()};
    // A header already on the request is kept; the client's own User-Agent fills in only where the
    // caller set none.
    req.headers.Set("User-Agent", "mine/1");
    ASSERT_TRUE(c.Do(Context::Background(), req));
    ASSERT_TRUE(c.Ping(Context::Background(), server.URL()));
  }
  {
    auto o = TestOptions(waits, outcomes);
    // An empty value must drop the header altogether, not send it with an empty value.
    o.headers.agent_hostname = "";
    Client c(std::move(o));
    ASSERT_TRUE(c.Ping(Context::Background(), server.URL()));
  }
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.GetOr("User-Agent"), "mine/1");
  EXPECT_EQ(seen[0].headers.GetOr("X-Agent-Hostname"), "host-1");
  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(seen[1].headers.GetOr("User-Agent"), "CorvaltAgent");
  EXPECT_FALSE(seen[2].headers.Has("X-Agent-Hostname"));
  // TestOptions leaves both values empty, so neither client may send these two headers.
  for (const auto& s : seen) {
    EXPECT_FALSE(s.headers.Has("X-Agent-Version"));
    EXPECT_FALSE(s.headers.Has("X-Agent-Type"));
  }
}

TEST(ClientPing, AnyReplyPasses) {
  // These statuses are all final on the first attempt. 502 and 503 are left out because they are
  // repeated and then end as errors, even for Ping.
  for (int status : {200, 404, 500}) {
    ScriptedServer server;
    server.SetScript([status](const Seen&, int) { return Reply{status, ""}; });
    Waits waits;
    Outcomes outcomes;
    Client c(TestOptions(waits, outcomes));
    EXPECT_TRUE(c.Ping(Context::Background(), server.URL())) << status;
    EXPECT_THAT(outcomes.seen, ElementsAre(false));
  }
}

TEST(ClientJSON, RequestsAndReplies) {
  ScriptedServer server;
  server.SetScript([](const Seen& s, int) {
    if (s.target == "/empty") return Reply{200, ""};
    // 600 arrays nested in one another form well-formed JSON, so the decoder's depth limit is the
    // reason for the refusal.
    if (s.target == "/deep") return Reply{200, std::string(600, '[') + std::string(600, ']')};
    return Reply{200, R"({"ok":true})", {{"Content-Type", "application/json"}}};
  });
  Waits waits;
  Outcomes outcomes;
  Client c(TestOptions(waits, outcomes));
  const auto bg = Context::Background();

  nlohmann::json out;
  ASSERT_TRUE(c.GetJSON(bg, server.URL("/get"), "tok", IntoJSON(out)));
  EXPECT_EQ(out, nlohmann::json({{"ok", true}}));
  // An empty decoder means that the reply body is ignored. The odd spacing in the request text is
  // there to show the compaction checked below.
  ASSERT_TRUE(c.PostJSON(bg, server.URL("/post"), "", R"({ "a" : [1, 2] })", {}));
  ASSERT_TRUE(c.PutJSON(bg, server.URL("/put"), "tok", "[]", IntoJSON(out)));

  // A 2xx status is not enough here: an empty body is not a JSON value, so IntoJSON turns the call
  // into an error.
  auto empty = c.GetJSON(bg, server.URL("/empty"), "", IntoJSON(out));
  EXPECT_FALSE(empty);
  auto deep = c.GetJSON(bg, server.URL("/deep"), "", IntoJSON(out));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error().Message(), HasSubstr("depth"));

  auto bad = c.PostJSON(bg, server.URL("/post"), "", "{not json", {});
  EXPECT_FALSE(bad);

  auto seen = server.Requests();
  // Get, post, put, empty and deep make five. The invalid text failed while being compacted,
  // before anything was sent.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].headers.GetOr("Accept"), "application/json");
  EXPECT_EQ(seen[0].headers.GetOr("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, R"({"a":[1,2]})");
  EXPECT_EQ(seen[1].headers.GetOr("Content-Type"), "application/json");
  EXPECT_FALSE(seen[1].headers.Has("Accept"));
  // An empty bearer token leaves the header out instead of sending "Bearer " with nothing after
  // it.
  EXPECT_FALSE(seen[1].headers.Has("Authorization"));
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].headers.GetOr("Authorization"), "Bearer tok");
}

using corvalt::testing::TempDir;

// Any read failure gives "<missing>", which keeps an absent file apart from an empty one in a
// comparison.
std::string Slurp(const fs::path& p) { return os::ReadFile(p, 1 << 30).value_or("<missing>"); }
// Replaces what the file held. Binary mode keeps line ends as given, and the parent folder must
// already exist.
void Spill(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

TEST(ClientPutFile, RepeatedUploadSendsTheWholeFileAgain) {
  TempDir dir;
  const fs::path file = dir.fs_path() / "video.mp4";
  std::string data(300 << 10, 'v');
  // One odd byte in a uniform file makes a shifted or reordered upload visible, which equal bytes
  // would hide.
  data[12345] = 'x';
  Spill(file, data);
  ScriptedServer server;
  // Only the first request gets a 503, so the upload succeeds on its second attempt after a single
  // wait.
  server.SetScript([](const Seen&, int i) { return i == 0 ? Reply{503, ""} : Reply{200, ""}; });
  Waits waits;
  Outcomes outcomes;
  Client c(TestOptions(waits, outcomes));
  ASSERT_TRUE(c.PutFile(Context::Background(), server.URL("/s/obj"), file.string(), "video/mp4"));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "PUT");
    // The second body is whole only if the file was read from its start again; a stream carried
    // over from the first attempt would already be used up.
    EXPECT_EQ(s.body, data);
    EXPECT_EQ(s.headers.GetOr("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(s.headers.GetOr("Content-Type"), "video/mp4");
  }
  EXPECT_THAT(outcomes.seen, ElementsAre(false));
}

TEST(ClientPutFile, ErrorBodyIsCutAndMissingFileEndsAtOnce) {
  TempDir dir;
  const fs::path file = dir.fs_path() / "f";
  Spill(file, "abc");
  ScriptedServer server;
  server.SetScript([](const Seen&, int) { return Reply{403, std::string(10000, 'e')}; });
  Waits waits;
  Outcomes outcomes;
  Client c(TestOptions(waits, outcomes));
  auto st = c.PutFile(Context::Background(), server.URL(), file.string(), "text/plain");
  ASSERT_FALSE(st);
  ASSERT_TRUE(IsStatus(st.error(), 403));
  // The reply has 10000 bytes, of which the error keeps the first 4096.
  EXPECT_EQ(st.error().As<StatusError>()->body.size(), kMaxErrBodyBytes);

  auto missing =
      c.PutFile(Context::Background(), server.URL(), (dir.fs_path() / "nope").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(server.Requests().size(), 1u);
  // The single entry belongs to the 403 call. A file that cannot be opened ends the call before
  // any request and adds no outcome.
  EXPECT_THAT(outcomes.seen, ElementsAre(false));
}

// ---------------------------------------------------------------------------------------------
// Download cache

class DownloadTest : public ::testing::Test {
 protected:
  // Neither this folder nor the one of Dst() exists when a test starts. A download has to create
  // both, and a test that plants files must create the folder itself.
  fs::path Cache() const { return dir_.fs_path() / "cache"; }
  fs::path Dst() const { return dir_.fs_path() / "out" / "file.bin"; }
  fs::path DataFile(std::string_view url) const {
    return Cache() / (CacheKey(url).value() + ".data");
  }
  fs::path MetaFile(std::string_view url) const {
    return Cache() / (CacheKey(url).value() + ".meta");
  }
  Status Download(std::string_view url) {
    return client_.DownloadFile(Context::Background(), url, Dst().string(), Cache().string());
  }
  // A server with one resource: body "v1" under ETag "e1"; 304 when the request's
  // If-None-Match names it.
  void ServeETag() {
    // The quotes are part of an ETag's value, so they must be stored and sent back unchanged for
    // this comparison to match.
    server_.SetScript([](const Seen& s, int) {
      if (s.headers.GetOr("If-None-Match") == "\"e1\"") return Reply{304, ""};
      return Reply{
          200, "v1", {{"ETag", "\"e1\""}, {"Last-Modified", "Mon, 14 Dec 2026 10:00:00 GMT"}}};
    });
  }

  TempDir dir_;
  ScriptedServer server_;
  Waits waits_;
  Outcomes outcomes_;
  // Must stay the last member: its options hold the addresses of waits_ and outcomes_, which
  // therefore have to be built before it and destroyed after it.
  Client client_{TestOptions(waits_, outcomes_)};
};

TEST_F(DownloadTest, FreshDownloadThenNotModifiedFromCache) {
  ServeETag();
  const std::string url = server_.URL("/asset.zip?sig=1");
  ASSERT_TRUE(Download(url));
  EXPECT_EQ(Slurp(Dst()), "v1");
  EXPECT_EQ(Slurp(DataFile(url)), "v1");
  EXPECT_EQ(Slurp(MetaFile(url)),
            R"({"etag":"\"e1\"","last_modified":"Mon, 14 Dec 2026 10:00:00 GMT"})");
  // The cached body is readable by its owner alone (0600), while the metadata file is readable by
  // everyone (0644).
  EXPECT_EQ(fs::status(DataFile(url)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(MetaFile(url)).permissions() & fs::perms::all, fs::perms(0644));
  // Both validators were recorded; the ETag goes before Last-Modified.
  EXPECT_EQ(CachedValidator(Cache().string(), url).value(), "\"e1\"");

  // A 304 has no body, so with the destination gone its new content can come only from the cached
  // data file.
  fs::remove(Dst());
  ASSERT_TRUE(Download(url));
  EXPECT_EQ(Slurp(Dst()), "v1");
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].headers.Has("If-None-Match"));
  EXPECT_EQ(seen[1].headers.GetOr("If-None-Match"), "\"e1\"");
  EXPECT_EQ(seen[1].headers.GetOr("If-Modified-Since"), "Mon, 14 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(seen[1].headers.GetOr("X-Agent-Hostname"), "host-1");
  // Downloads are neither repeated nor reported.
  EXPECT_TRUE(outcomes_.seen.empty());

  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(Cache())) {
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(DownloadTest, NotModifiedWithDataFileGoneAsksOnceMoreUnconditionally) {
  ServeETag();
  const std::string url = server_.URL("/a");
  ASSERT_TRUE(Download(url));
  // The metadata stays, so the next request still carries the ETag and is answered with 304, but
  // there is no body left to copy. The client then asks a third time without validators and gets
  // "v1" in full.
  fs::remove(DataFile(url));
  ASSERT_TRUE(Download(url));
  EXPECT_EQ(Slurp(Dst()), "v1");
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[1].headers.Has("If-None-Match"));
  EXPECT_FALSE(seen[2].headers.Has("If-None-Match"));
  EXPECT_FALSE(seen[2].headers.Has("If-Modified-Since"));
}

TEST_F(DownloadTest, NotModifiedWithoutValidatorsFails) {
  // The client sent no validators, so a repeat without them would be the same request. The 304 is
  // therefore an error after one request.
  server_.SetScript([](const Seen&, int) { return Reply{304, ""}; });
  const std::string url = server_.URL("/a");
  auto st = Download(url);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "httpclient: 304 but cached file missing at " + DataFile(url).string());
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(DownloadTest, UnusableValidatorsAreDropped) {
  struct Case {
    std::string name;
    std::string meta;
    bool meta_kept;
  };
  // Each entry must be ignored as if nothing were recorded, and the download must still succeed.
  // In a raw string \n stays two characters, so it is the JSON decoder that makes the line feed,
  // which a header value cannot carry.
  const Case cases[] = {
      {"etag of 2000 bytes", R"({"etag":")" + std::string(2000, 'e') + R"("})", false},
      {"etag with a line feed", R"({"etag":"a\nb"})", false},
      {"last-modified of 300 bytes", R"({"last_modified":")" + std::string(300, 'm') + R"("})",
       false},
      {"not json", "{{{", false},
  };
  server_.SetScript([](const Seen&, int) { return Reply{200, "body"}; });
  const std::string url = server_.URL("/a");
  fs::create_directories(Cache());
  for (const auto& c : cases) {
    Spill(MetaFile(url), c.meta);
    ASSERT_TRUE(Download(url)) << c.name;
    auto seen = server_.Requests().back();
    EXPECT_FALSE(seen.headers.Has("If-None-Match")) << c.name;
    EXPECT_FALSE(seen.headers.Has("If-Modified-Since")) << c.name;
    // The 200 reply brings no validators of its own, so no new metadata file is written in place
    // of the bad one.
    EXPECT_EQ(fs::exists(MetaFile(url)), c.meta_kept) << c.name;
  }
}

TEST_F(DownloadTest, BadRequestWithValidatorsAsksOnceMoreWithout) {
  server_.SetScript([](const Seen& s, int) {
    if (s.headers.Has("If-None-Match")) return Reply{400, "bad validator"};
    return Reply{200, "fresh", {{"ETag", "\"e2\""}}};
  });
  const std::string url = server_.URL("/a");
  fs::create_directories(Cache());
  // Metadata is planted without a data file. The validator is sent even so, the server rejects it
  // with 400, and the second request goes out without it.
  Spill(MetaFile(url), R"({"etag":"\"old\""})");
  ASSERT_TRUE(Download(url));
  EXPECT_EQ(Slurp(Dst()), "fresh");
  EXPECT_EQ(Slurp(MetaFile(url)), R"({"etag":"\"e2\""})");
  EXPECT_EQ(server_.Requests().size(), 2u);

  // Without validators a 400 is final.
  server_.SetScript([](const Seen&, int) { return Reply{400, ""}; });
  // With the metadata gone the request has no validators to drop, so it is sent once: three
  // requests in total, two of them from the first download.
  fs::remove(MetaFile(url));
  auto st = Download(url);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("status 400"));
  EXPECT_EQ(server_.Requests().size(), 3u);
}

TEST_F(DownloadTest, FragmentDoesNotChangeTheEntry) {
  // sha256sum of the text "https://h/x.zip".
  EXPECT_EQ(CacheKey("https://h/x.zip#frag").value(),
            "323b4c93d7e4134de9f7d1cb847d34b0f334862b97564e9035e32c7d1eb31984");
  // Both URLs differ only after the "#", so they share one cache key and the second download sends
  // the ETag recorded by the first.
  ServeETag();
  ASSERT_TRUE(Download(server_.URL("/x#a")));
  ASSERT_TRUE(Download(server_.URL("/x#b")));
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].headers.GetOr("If-None-Match"), "\"e1\"");
}

TEST_F(DownloadTest, SuccessWithoutValidatorsForgetsTheOldOnes) {
  ServeETag();
  const std::string url = server_.URL("/a");
  ASSERT_TRUE(Download(url));
  server_.SetScript([](const Seen&, int) { return Reply{200, "v2"}; });
  // This request still names "e1", but the answer is a full 200 with no validators. The cached
  // body becomes "v2" and the metadata file goes away.
  ASSERT_TRUE(Download(url));
  EXPECT_EQ(Slurp(Dst()), "v2");
  EXPECT_FALSE(fs::exists(MetaFile(url)));
  EXPECT_EQ(CachedValidator(Cache().string(), url).value(), "");
  // The next download asks without validators (the old ones named a body no longer held).
  ServeETag();
  // Had "e1" been kept, the server would answer 304 and the client would copy the cached "v2" as
  // if it were the body of "e1".
  ASSERT_TRUE(Download(url));
  EXPECT_FALSE(server_.Requests().back().headers.Has("If-None-Match"));
  EXPECT_EQ(Slurp(Dst()), "v1");
}

TEST_F(DownloadTest, FailedRenameLeavesOldFilesAlone) {
  server_.SetScript([](const Seen&, int) { return Reply{200, "new body", {{"ETag", "\"n\""}}}; });
  const std::string url = server_.URL("/a");
  fs::create_directories(Dst().parent_path());
  Spill(Dst(), "old destination");

  // The data file's place is taken by a folder that cannot be replaced.
  fs::create_directories(DataFile(url) / "keep");
  auto st = Download(url);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("rename"));
  // The cache files are put in place before the destination, so a failure there leaves the
  // destination untouched.
  EXPECT_EQ(Slurp(Dst()), "old destination");
  EXPECT_TRUE(fs::exists(DataFile(url) / "keep"));
  fs::remove_all(DataFile(url));

  // Now the destination cannot be replaced: the cache takes the new body, the destination
  // folder keeps what it had.
  fs::remove(Dst());
  // A folder with something in it cannot be replaced by renaming a file over it, so this time the
  // last step is the one that fails.
  fs::create_directories(Dst() / "keep");
  st = Download(url);
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::exists(Dst() / "keep"));
  // Both folders are searched, because temporary files may be made next to the cached file and
  // next to the destination, and a failed rename must remove them.
  for (const fs::path& folder : {Cache(), Dst().parent_path()}) {
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

TEST_F(DownloadTest, BodyPastTheBoundIsRefusedAndNothingOfItStays) {
  const std::string url = server_.URL("/big.zip");
  auto download = [&](uint64_t max) {
    return client_.DownloadFile(Context::Background(), url, Dst().string(), Cache().string(), max);
  };
  // An announced length is refused before the body is read; a streamed reply has no length, so the
  // bytes themselves have to pass the limit. The two messages tell the paths apart.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "announced");
    server_.SetScript([stream](const Seen&, int) {
      return Reply{200, "0123456789", {{"ETag", "\"e1\""}}, stream};
    });
    auto st = download(5);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                HasSubstr(stream ? "body passes the limit of 5 bytes"
                                 : "announced size 10 bytes passes the limit of 5 bytes"));
    EXPECT_FALSE(fs::exists(Dst()));
    EXPECT_FALSE(fs::exists(DataFile(url)));
    EXPECT_FALSE(fs::exists(MetaFile(url)));
    // Any entry at all is a failure. The iterator throws on a folder that does not exist, so the
    // cache folder must have been created even though the download was refused.
    for (const auto& e : fs::directory_iterator(Cache())) ADD_FAILURE() << e.path();
    // Ten bytes under a limit of ten pass: the bound is inclusive.
    ASSERT_TRUE(download(10));
    EXPECT_EQ(Slurp(Dst()), "0123456789");
    // Clears the first round's files, or the checks for absence in the streamed round would find
    // them.
    fs::remove_all(Cache());
    fs::remove(Dst());
  }
}

TEST_F(DownloadTest, ArgumentsAndStatusErrors) {
  EXPECT_EQ(client_.DownloadFile(Context::Background(), "", "x", "c").error().Message(),
            "httpclient: empty url");
  EXPECT_EQ(client_.DownloadFile(Context::Background(), "http://h/", "", "c").error().Message(),
            "httpclient: empty destination");
  server_.SetScript([](const Seen&, int) { return Reply{503, ""}; });
  auto st = Download(server_.URL("/a?X-Signature=secret"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr(": status 503"));
  // The query of a presigned URL carries its signature, so the error text must not include it.
  EXPECT_THAT(st.error().Message(), ::testing::Not(HasSubstr("secret")));
  // A 503 would be repeated by the other calls; a download asks once.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST(Cache, InvalidateAndValidator) {
  TempDir dir;
  const std::string url = "https://assets.test/x.zip";
  const auto key = CacheKey(url).value();
  EXPECT_TRUE(InvalidateCache(dir.path(), url));
  Spill(dir.fs_path() / (key + ".data"), "d");
  // With no ETag recorded the value falls back to Last-Modified, which is returned as plain text
  // and not parsed as a date.
  Spill(dir.fs_path() / (key + ".meta"), R"({"last_modified":"yesterday"})");
  EXPECT_EQ(CachedValidator(dir.path(), url).value(), "yesterday");
  EXPECT_TRUE(InvalidateCache(dir.path(), url));
  EXPECT_FALSE(fs::exists(dir.fs_path() / (key + ".data")));
  EXPECT_FALSE(fs::exists(dir.fs_path() / (key + ".meta")));
  EXPECT_EQ(CachedValidator(dir.path(), url).value(), "");
}

TEST(ProberTest, AnyReplyIsReachable) {
  ScriptedServer server;
  server.SetScript([](const Seen&, int) { return Reply{404, "nope"}; });
  // An empty proxy function means a direct connection, whatever the process's proxy variables say.
  auto p = Prober::NewProbe(6s, nullptr, std::nullopt);
  EXPECT_TRUE(p->Reachable(Context::Background(), server.URL()));
  EXPECT_FALSE(
      p->Reachable(Context::Background(), fmt::format("http://127.0.0.1:{}/", ClosedPort())));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].headers.Has("X-Agent-Hostname"));
}

TEST(ClientTLS, CertificatesAreAlwaysVerified) {
  auto certs = net::testing::GenerateTestCerts();
  ASSERT_TRUE(certs);
  TempDir dir;
  auto files = certs->WriteFiles(dir.path());
  ASSERT_TRUE(files);
  net::ServerOptions so;
  so.tls = certs->ServerConfig();
  so.handler = net::MakeHandler([](net::Request&, net::ResponseWriter& w) { w.WriteHeader(204); });
  net::Server server(std::move(so));
  ASSERT_TRUE(server.Start());
  // The certificate has to match the host in the URL, so the address is given by name.
  const std::string url = fmt::format("https://localhost:{}/", server.Port());

  Waits waits;
  Outcomes outcomes;
  // The machine's roots do not know the test authority: refused, as a transport failure.
  Client plain(TestOptions(waits, outcomes));
  EXPECT_FALSE(plain.Ping(Context::Background(), url));
  // A failed verification yields no HTTP reply, so it is reported like a refused connection, once
  // for the call.
  EXPECT_THAT(outcomes.seen, ElementsAre(true));

  auto o = TestOptions(waits, outcomes);
  // The bundle takes the place of the machine's roots; verification stays on, and the same server
  // now passes.
  o.tls = TLSConfig{.ca_file = files->ca};
  Client trusting(std::move(o));
  EXPECT_TRUE(trusting.Ping(Context::Background(), url));

  // A probe verifies the same way.
  EXPECT_FALSE(Prober::NewProbe(6s, nullptr, std::nullopt)->Reachable(Context::Background(), url));
  EXPECT_TRUE(Prober::NewProbe(6s, nullptr, TLSConfig{.ca_file = files->ca})
                  ->Reachable(Context::Background(), url));
}

}  // namespace
}  // namespace corvalt::client::httpclient
