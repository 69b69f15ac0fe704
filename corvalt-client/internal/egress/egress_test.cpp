#include "corvalt-client/internal/egress/egress.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvalt-client/internal/egress/startup.h"
#include "corvalt-client/internal/egress/system.h"
#include "corvalt-client/internal/egress/test_util.h"
#include "foundation/log/log.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::egress {
namespace {

using testutil::Env;
using testutil::Logged;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FakeResolver final : public SystemResolver {
 public:
  Result<std::optional<std::string>> ProxyForURL(std::string_view url) override {
    asked.push_back(std::string(url));
    if (answer.empty()) return std::nullopt;
    return answer;
  }
  StaticProxySettings Static() override { return settings; }

  std::string answer;
  StaticProxySettings settings;
  std::vector<std::string> asked;
};

Platform FakePlatform(std::map<std::string, std::string> env = {},
                      std::shared_ptr<FakeResolver> resolver = nullptr) {
  return Platform{Env(std::move(env)), resolver ? resolver : std::make_shared<FakeResolver>()};
}

std::string Proxy(const Strategy& s, std::string_view url) {
  auto p = s.proxy(url);
  if (!p) return "error: " + p.error().Message();
  return p->value_or("");
}

TEST(FromFlagsTest, BooleanTextOfUseSystemProxy) {
  const std::pair<std::string, bool> cases[] = {
      {"1", true},    {"t", true},    {"T", true},      {"true", true},
      {"TRUE", true}, {"True", true}, {" true ", true}, {"yes", false},
      {"0", false},   {"", false},    {"tRUE", false},  {"on", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(FromFlags(Flags{.use_system_proxy = text}).use_system, want) << text;
  }
}

TEST(FromFlagsTest, ProxyURLs) {
  struct Case {
    std::string host, port, user, password, want;
  };
  const Case cases[] = {
      {"::1", "3128", "u", "", "http://u:@[::1]:3128"},
      {" proxy.corp ", " 8080 ", "", "secret", "http://proxy.corp:8080"},
      {"proxy.corp", "", "", "", "http://proxy.corp"},
      {"  ", "3128", "u", "p", ""},
      {"10.0.0.1", "3128", "dom\\user", "p@ss:w/rd?",
       "http://dom%5Cuser:p%40ss%3Aw%2Frd%3F@10.0.0.1:3128"},
      {"p", "1", "a b", "$&+,;=-._~!", "http://a%20b:$&+,;=-._~%21@p:1"},
      {"[fd00::5]", "3128", "", "", "http://[fd00::5]:3128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyURL(c.host, c.port, c.user, c.password), c.want) << c.host;
  }
  Config cfg = FromFlags(Flags{.auto_detect = true,
                               .non_proxy_hosts = "a|b",
                               .http_proxy_host = "h",
                               .http_proxy_port = "1",
                               .https_proxy_host = "s",
                               .https_proxy_port = "2",
                               .username = "u",
                               .password = "p"});
  EXPECT_TRUE(cfg.auto_detect);
  EXPECT_EQ(cfg.non_proxy_hosts, "a|b");
  EXPECT_EQ(cfg.http_proxy, "http://u:p@h:1");
  EXPECT_EQ(cfg.https_proxy, "http://u:p@s:2");
  EXPECT_EQ(MaskedProxyURL(cfg.http_proxy), "http://u:xxxxx@h:1");
  EXPECT_EQ(MaskedProxyURL("http://h:1"), "http://h:1");
}

TEST(NoProxyTest, NormaliseAndMerge) {
  EXPECT_EQ(NormalizeNoProxy("one.test|two.test; three.test"), "one.test,two.test,three.test");
  EXPECT_EQ(NormalizeNoProxy(" , ||a ;; "), "a");
  EXPECT_EQ(NormalizeNoProxy(""), "");
  EXPECT_EQ(MergeNoProxy("", "a|b"), "a,b");
  EXPECT_EQ(MergeNoProxy("x, y", ""), "x, y");
  EXPECT_EQ(MergeNoProxy("x, y", "a;b"), "x, y,a,b");
}

TEST(NoProxyTest, MatchingInExplicitStrategy) {
  const std::string list =
      "Corp.Example|.svc.test;*.wild.test, 10.1.0.0/16, 192.168.5.5, build.test:8443, fd00::/8";
  Strategy s = ExplicitStrategy(FromFlags(Flags{.non_proxy_hosts = list,
                                                .http_proxy_host = "hp",
                                                .http_proxy_port = "1",
                                                .https_proxy_host = "sp",
                                                .https_proxy_port = "2"}));
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"http://api.cloud.test/x", "http://hp:1"},
      {"https://api.cloud.test/x", "http://sp:2"},
      {"ftp://api.cloud.test/x", ""},
      {"http://corp.example/", ""},
      {"http://a.b.CORP.example/", ""},
      {"http://notcorp.example/", "http://hp:1"},
      {"http://svc.test/", "http://hp:1"},
      {"http://x.svc.test/", ""},
      {"http://wild.test/", "http://hp:1"},
      {"http://x.wild.test/", ""},
      {"http://10.1.200.3/", ""},
      {"http://10.2.0.1/", "http://hp:1"},
      {"http://192.168.5.5:99/", ""},
      {"https://build.test:8443/", ""},
      {"https://build.test/", "http://sp:2"},
      {"http://[fd00::1]/", ""},
      {"http://localhost:9/", ""},
      {"http://127.0.0.1:9/", ""},
      {"http://[::1]:9/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Proxy(s, c.url), c.want) << c.url;

  Strategy all = ExplicitStrategy(
      FromFlags(Flags{.non_proxy_hosts = "*", .http_proxy_host = "hp", .http_proxy_port = "1"}));
  EXPECT_EQ(Proxy(all, "http://anything.test/"), "");
}

TEST(StrategiesTest, SystemAskOnlyOutsideTheBypassList) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answer = "http://pac-proxy:3128";
  Strategy s = SystemStrategy("inside.test", FakePlatform({}, resolver));
  EXPECT_EQ(s.name, "system");
  EXPECT_EQ(Proxy(s, "https://cloud.test/"), "http://pac-proxy:3128");
  EXPECT_EQ(Proxy(s, "https://a.inside.test/"), "");
  EXPECT_EQ(Proxy(s, "http://127.0.0.1:8/"), "");
  EXPECT_THAT(resolver->asked, ElementsAre("https://cloud.test/"));
}

TEST(StrategiesTest, EnvReadsUpperCaseFirstAndMergesTheList) {
  Strategy s = EnvStrategy("extra.test", FakePlatform({{"HTTP_PROXY", "up:1"},
                                                       {"http_proxy", "http://low:2"},
                                                       {"https_proxy", "http://slow:3"},
                                                       {"no_proxy", "skip.test"}}));
  EXPECT_EQ(Proxy(s, "http://cloud.test/"), "http://up:1");
  EXPECT_EQ(Proxy(s, "https://cloud.test/"), "http://slow:3");
  EXPECT_EQ(Proxy(s, "https://skip.test/"), "");
  EXPECT_EQ(Proxy(s, "https://x.extra.test/"), "");
  EXPECT_EQ(Proxy(DirectStrategy(), "http://cloud.test/"), "");
}

TEST(StrategiesTest, CandidatesPerConfiguration) {
  struct Case {
    std::string name;
    Flags flags;
    std::vector<std::string> with, without;
  };
  const Case cases[] = {
      {"explicit",
       Flags{.use_system_proxy = "true", .https_proxy_host = "p"},
       {"explicit", "system", "env", "direct"},
       {"explicit"}},
      {"system", Flags{.use_system_proxy = "1"}, {"system", "env", "direct"}, {"system"}},
      {"auto-detect", Flags{.auto_detect = true}, {"system", "env", "direct"}, {"system"}},
      {"env", Flags{.use_system_proxy = "yes"}, {"env", "system", "direct"}, {"env"}},
  };
  auto names = [](const std::vector<Strategy>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
  };
  for (const auto& c : cases) {
    Config cfg = FromFlags(c.flags);
    EXPECT_THAT(names(Candidates(cfg, true, FakePlatform())), ElementsAreArray(c.with)) << c.name;
    EXPECT_THAT(names(Candidates(cfg, false, FakePlatform())), ElementsAreArray(c.without))
        << c.name;
  }
}

TEST(ChildProgramsTest, ProxyEnvForEachStrategy) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->settings = {.enabled = true,
                        .per_scheme = {{"", "all.corp:80"}, {"https", "http://sec.corp:443"}},
                        .bypass = "local.corp"};
  Platform platform = FakePlatform({{"HTTP_PROXY", "envproxy:1"}}, resolver);
  Config cfg = FromFlags(Flags{.http_proxy_host = "h",
                               .http_proxy_port = "1",
                               .https_proxy_host = "s",
                               .https_proxy_port = "2",
                               .username = "u",
                               .password = "p w"});

  EXPECT_THAT(ProxyEnvFor(SystemStrategy("", platform), "one.test|two.test"),
              ElementsAre("HTTPS_PROXY=http://sec.corp:443", "https_proxy=http://sec.corp:443",
                          "HTTP_PROXY=http://all.corp:80", "http_proxy=http://all.corp:80",
                          "NO_PROXY=local.corp,one.test,two.test",
                          "no_proxy=local.corp,one.test,two.test"));
  EXPECT_THAT(ProxyEnvFor(ExplicitStrategy(cfg), "a;b"),
              ElementsAre("HTTPS_PROXY=http://u:p%20w@s:2", "https_proxy=http://u:p%20w@s:2",
                          "HTTP_PROXY=http://u:p%20w@h:1", "http_proxy=http://u:p%20w@h:1",
                          "NO_PROXY=a,b", "no_proxy=a,b"));
  EXPECT_THAT(ProxyEnvFor(DirectStrategy(), "a"), ElementsAre("NO_PROXY=*", "no_proxy=*"));
  EXPECT_THAT(ProxyEnvFor(EnvStrategy("a", platform), "a"), IsEmpty());

  // Only a configuration script (no static proxy): nothing to pass on.
  resolver->settings = {.enabled = false};
  EXPECT_THAT(ProxyEnvFor(SystemStrategy("", platform), "a"), IsEmpty());
}

TEST(ChildProgramsTest, JVMArgsForEachStrategy) {
  Platform platform = FakePlatform(
      {{"HTTPS_PROXY", "proxy.test:8080"}, {"http_proxy", "http://u:pw@[fd00::7]:3128"}});
  const std::string list = "one.test|two.test; three.test";
  EXPECT_THAT(JVMArgs(EnvStrategy("", platform), list, "PKCS12"),
              ElementsAre("-Dhttp.proxyHost=fd00::7", "-Dhttp.proxyPort=3128",
                          "-Dhttps.proxyHost=proxy.test", "-Dhttps.proxyPort=8080",
                          "-Dhttp.nonProxyHosts=one.test|two.test|three.test",
                          "-Dhttps.nonProxyHosts=one.test|two.test|three.test",
                          "-Djavax.net.ssl.trustStoreType=PKCS12"));
  EXPECT_THAT(JVMArgs(SystemStrategy("", platform), "", ""),
              ElementsAre("-Djava.net.useSystemProxies=true"));
  EXPECT_THAT(JVMArgs(DirectStrategy(), "", ""), IsEmpty());
  Flags flags{
      .https_proxy_host = "::1", .https_proxy_port = "3128", .username = "u", .password = "secret"};
  auto args = JVMArgsFromFlags("", flags, platform);
  EXPECT_THAT(args, ElementsAre("-Dhttps.proxyHost=::1", "-Dhttps.proxyPort=3128"));
  for (const auto& a : args) EXPECT_THAT(a, ::testing::Not(HasSubstr("secret")));
  // A value that does not parse adds nothing.
  EXPECT_THAT(JVMArgs(EnvStrategy("", FakePlatform({{"HTTPS_PROXY", "h:port"}})), "", ""),
              IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Selector, calibration and the recalibration loop

std::vector<Strategy> ThreeCandidates() {
  Config cfg = FromFlags(Flags{.http_proxy_host = "h", .http_proxy_port = "1"});
  return Candidates(cfg, true, FakePlatform());  // explicit, system, env, direct
}

TEST(SelectorTest, ActiveAndCalibrate) {
  Selector sel(ThreeCandidates());
  EXPECT_EQ(sel.Active().name, "explicit");
  EXPECT_EQ(sel.ProxyFunc()("http://cloud.test/").value(), "http://h:1");

  std::vector<std::string> tried;
  auto reach_only = [&tried](std::string name) {
    return [&tried, name](const Context&, const Strategy& s) {
      tried.push_back(s.name);
      return s.name == name;
    };
  };
  sel.NoteFailure();
  auto [s, ok] = sel.Calibrate(Context::Background(), reach_only("env"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(s.name, "env");
  EXPECT_THAT(tried, ElementsAre("explicit", "system", "env"));
  EXPECT_EQ(sel.Active().name, "env");
  EXPECT_EQ(sel.Failures(), 0);

  sel.NoteFailure();
  tried.clear();
  auto [still, none] = sel.Calibrate(Context::Background(), reach_only("nothing"));
  EXPECT_FALSE(none);
  EXPECT_EQ(still.name, "env");
  EXPECT_EQ(sel.Failures(), 1);
  EXPECT_EQ(tried.size(), 4u);

  Selector empty({});
  EXPECT_EQ(empty.Active().name, "");
  EXPECT_FALSE(empty.ProxyFunc()("http://x/").value().has_value());
}

TEST(SelectorTest, ThreeFailuresQueueOneSignal) {
  Selector sel(ThreeCandidates());
  int told = 0;  // the listener hears of each request queued, not of each failure
  sel.SetRecalListener([&] { ++told; });
  sel.OnResult(true);
  sel.OnResult(true);
  sel.OnResult(false);  // a success in between (a 503 counts as one) resets the count
  sel.OnResult(true);
  sel.OnResult(true);
  EXPECT_FALSE(sel.TryRecalibrate());
  sel.OnResult(true);
  sel.OnResult(true);  // the one slot is full: no second signal, no waiting
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(sel.TryRecalibrate());
  EXPECT_FALSE(sel.TryRecalibrate());
}

TEST(SelectorTest, RecalibrateWaitEndsWithTheContext) {
  Selector sel(ThreeCandidates());
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([&cancel = cancel] { cancel(); });
  EXPECT_FALSE(sel.Recalibrate(ctx));
  t.join();
}

TEST(SelectorTest, ConcurrentRequestsOutcomesAndCalibrations) {
  auto sel = std::make_shared<Selector>(ThreeCandidates());
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      auto pick = sel->ProxyFunc();
      for (int i = 0; !stop.load() || i < 100; ++i) {
        auto p = pick("http://cloud.test/");
        EXPECT_TRUE(p);
        sel->OnResult((i + t) % 4 != 0);
        (void)sel->Active();
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    (void)sel->TryRecalibrate();
    const std::string want = i % 2 == 0 ? "direct" : "explicit";
    auto [s, ok] =
        sel->Calibrate(Context::Background(),
                       [&want](const Context&, const Strategy& c) { return c.name == want; });
    EXPECT_TRUE(ok);
  }
  stop = true;
  for (auto& t : callers) t.join();
}

TEST(RecalLoopTest, SpacedThirtySecondsApart) {
  auto sel = std::make_shared<Selector>(ThreeCandidates());
  SteadyTime now{};
  int probes = 0;
  std::string reachable = "system";
  Logged logged;
  ProxyRecalLoop loop(
      sel,
      [&](const Context&, const Strategy& s) {
        ++probes;
        return s.name == reachable;
      },
      logged.logger, [&now] { return now; });
  auto burst = [&sel] {
    for (int i = 0; i < 3; ++i) sel->NoteFailure();
  };
  bool calibrated = false;

  burst();
  ASSERT_TRUE(loop.Step(Context::Background(), &calibrated));
  EXPECT_TRUE(calibrated);
  EXPECT_EQ(sel->Active().name, "system");
  EXPECT_EQ(probes, 2);

  now += std::chrono::seconds(10);
  burst();
  ASSERT_TRUE(loop.Step(Context::Background(), &calibrated));
  EXPECT_FALSE(calibrated);

  now += std::chrono::seconds(30);  // 40 s after the first
  reachable = "direct";
  burst();
  ASSERT_TRUE(loop.Step(Context::Background(), &calibrated));
  EXPECT_TRUE(calibrated);
  EXPECT_EQ(sel->Active().name, "direct");

  auto lines = logged.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              HasSubstr(R"("msg":"egress self-corrected","from":"explicit","to":"system")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("from":"system","to":"direct")"));

  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(loop.Step(ctx));
}

// The form the client runs on its shared timer: a step only for a queued request, never waiting.
TEST(RecalLoopTest, StepIfQueuedTakesOnlyAQueuedRequest) {
  auto sel = std::make_shared<Selector>(ThreeCandidates());
  int probes = 0;
  Logged logged;
  ProxyRecalLoop loop(
      sel,
      [&](const Context&, const Strategy& s) {
        ++probes;
        return s.name == "system";
      },
      logged.logger);
  bool calibrated = true;
  EXPECT_FALSE(loop.StepIfQueued(Context::Background(), &calibrated));
  EXPECT_FALSE(calibrated);
  EXPECT_EQ(probes, 0);
  for (int i = 0; i < 3; ++i) sel->NoteFailure();
  EXPECT_TRUE(loop.StepIfQueued(Context::Background(), &calibrated));
  EXPECT_TRUE(calibrated);
  EXPECT_EQ(sel->Active().name, "system");
  EXPECT_FALSE(loop.StepIfQueued(Context::Background()));
}

TEST(CalibrateProxyTest, LogsTheOutcome) {
  HTTPSetup setup{.proxy = Flags{.http_proxy_host = "h", .http_proxy_port = "1"},
                  .hostname = "m1",
                  .platform = FakePlatform()};
  auto stack = NewHTTPClient(setup);
  Logged logged;
  CalibrateProxy(
      Context::Background(), stack,
      [](const Context&, const Strategy& s) { return s.name == "system"; }, logged.logger);
  CalibrateProxy(
      Context::Background(), stack, [](const Context&, const Strategy&) { return false; },
      logged.logger);
  auto lines = logged.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"info")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"egress proxy calibrated","strategy":"system")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("level":"warn")"));
  EXPECT_THAT(lines[1], HasSubstr("egress proxy: no candidate reached the server; using "
                                  R"(configured path","strategy":"system")"));

  // Without self-correction: one candidate, no calibration, no outcome counting.
  setup.self_correct = false;
  auto fixed = NewHTTPClient(setup);
  EXPECT_EQ(fixed.selector->Candidates().size(), 1u);
  Logged quiet;
  CalibrateProxy(
      Context::Background(), fixed, [](const Context&, const Strategy&) { return true; },
      quiet.logger);
  EXPECT_THAT(quiet.sink->Lines(), IsEmpty());
  EXPECT_EQ(fixed.selector->Active().name, "explicit");
}

// ---------------------------------------------------------------------------------------------
// The Linux resolver's reading of the desktop settings, through a stand-in for gsettings.

class GsettingsTest : public ::testing::Test {
 protected:
  std::string Script(std::string_view output, int code = 0) {
    auto path = dir_ / "gsettings";
    std::ofstream(path) << "#!/bin/sh\ncat <<'EOF'\n" << output << "EOF\nexit " << code << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  corvalt::testing::TempDir dir_{"egress-test"};
};

TEST_F(GsettingsTest, ManualSettingsBecomeStaticProxy) {
  const char* manual =
      "org.gnome.system.proxy autoconfig-url ''\n"
      "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '*.corp']\n"
      "org.gnome.system.proxy mode 'manual'\n"
      "org.gnome.system.proxy.http host 'web.corp'\n"
      "org.gnome.system.proxy.http port 3128\n"
      "org.gnome.system.proxy.https host 'fd00::9'\n"
      "org.gnome.system.proxy.https port 8443\n"
      "org.gnome.system.proxy.socks host ''\n";
  auto r = NewSystemResolver(SystemResolverOptions{.env = Env({}), .gsettings = Script(manual)});
  auto st = r->Static();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.per_scheme["http"], "web.corp:3128");
  EXPECT_EQ(st.per_scheme["https"], "[fd00::9]:8443");
  EXPECT_EQ(st.bypass, "localhost,127.0.0.0/8,*.corp");

  Strategy s = SystemStrategy("", Platform{Env({}), r});
  EXPECT_THAT(ProxyEnvFor(s, ""),
              ElementsAre("HTTPS_PROXY=http://[fd00::9]:8443", "https_proxy=http://[fd00::9]:8443",
                          "HTTP_PROXY=http://web.corp:3128", "http_proxy=http://web.corp:3128",
                          "NO_PROXY=localhost,127.0.0.0/8,*.corp",
                          "no_proxy=localhost,127.0.0.0/8,*.corp"));
}

TEST_F(GsettingsTest, NoManualProxyOrNoProgram) {
  const char* none = "org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy.http host 'x'\n";
  EXPECT_FALSE(NewSystemResolver({.env = Env({}), .gsettings = Script(none)})->Static().enabled);
  EXPECT_FALSE(NewSystemResolver({.env = Env({}), .gsettings = Script("", 1)})->Static().enabled);
  EXPECT_FALSE(NewSystemResolver({.env = Env({}), .gsettings = (dir_ / "missing").string()})
                   ->Static()
                   .enabled);
}

TEST_F(GsettingsTest, SettingsPastTheBoundAreNoSettings) {
  // A bypass list longer than the reader takes: cut, it would send some hosts to the proxy.
  std::string hosts;
  for (int i = 0; hosts.size() < 100 * 1024; ++i) {
    hosts += (i ? ", '" : "'") + std::string("host-") + std::to_string(i) + ".corp'";
  }
  const std::string settings =
      "org.gnome.system.proxy mode 'manual'\n"
      "org.gnome.system.proxy.http host 'web.corp'\n"
      "org.gnome.system.proxy.http port 3128\n"
      "org.gnome.system.proxy ignore-hosts [" +
      hosts + "]\n";
  EXPECT_FALSE(
      NewSystemResolver({.env = Env({}), .gsettings = Script(settings)})->Static().enabled);
}

TEST(LinuxResolverTest, ProcessVariablesComeFirst) {
  auto r = NewSystemResolver(SystemResolverOptions{
      .env = Env({{"https_proxy", "http://envproxy:1"}, {"NO_PROXY", "skip.test"}}),
      .gsettings = ""});
  EXPECT_EQ(r->ProxyForURL("https://cloud.test/").value(), "http://envproxy:1");
  EXPECT_EQ(r->ProxyForURL("https://skip.test/").value(), std::nullopt);
}

}  // namespace
}  // namespace corvalt::client::egress
