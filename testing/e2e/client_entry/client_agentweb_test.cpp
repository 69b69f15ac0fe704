// corvalt-client's agent web server as a user and a browser meet it: the registration page opened
// on an unregistered desktop start, the page in a real browser under the agent's local host name
// and at 127.0.0.1, the registration callback that the web application's page calls, and a busy
// secure port that leaves the plain listener serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "foundation/net/server.h"
#include "testing/e2e/client_entry/client_harness.h"

namespace corvalt::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// An xdg-open of our own, first on PATH: it writes its arguments to `record`, one per line.
std::string FakeOpenerDir(const Install& inst, const std::string& record) {
  const std::string bin = inst.Path("bin");
  fs::create_directories(bin);
  std::ofstream(bin + "/xdg-open")
      << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << record << ".tmp\"\nmv \""
      << record << ".tmp\" \"" << record << "\"\n";
  fs::permissions(bin + "/xdg-open", fs::perms(0755));
  return bin;
}

std::string WaitFile(const std::string& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ReadText(path);
}

TEST(ClientAgentWebTest,
     DesktopStartOpensThePageABusySecurePortLeavesPlainServingAndTheCallbackRegisters) {
  Install inst;
  const std::string record = inst.Path("opened");
  const std::string bin = FakeOpenerDir(inst, record);
  auto held = net::Listener::Listen("127.0.0.1", inst.HTTPSPort());
  ASSERT_TRUE(held) << held.error().Message();
  auto opts = inst.Options({"DISPLAY=:99"});
  for (auto& e : opts.env) {
    if (e.starts_with("PATH=")) e = "PATH=" + bin + ":" + e.substr(5);
  }
  Client client(opts);
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();

  EXPECT_EQ(WaitFile(record),
            "https://localhost:" + std::to_string(inst.HTTPSPort()) + "/agent/\n");
  EXPECT_TRUE(client.WaitEntry("agent web server stopped", "server", "agent-web-https"));
  EXPECT_TRUE(client.WaitEntry("agent web listening", "server", "agent-web-http"));

  const std::string plain = "http://127.0.0.1:" + std::to_string(inst.HTTPPort());
  auto page = Tool({"curl", "-sS", plain + "/agent/"});
  EXPECT_THAT(page.out, HasSubstr(">Register</button>"));
  EXPECT_EQ(Tool({"curl", "-sS", plain + "/agent/api/v1/agent/status"}).out, "false\n");

  // The web application's page registers the machine.
  auto put = Tool({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                   "Origin: https://app.corvalt.com",
                   plain + "/agent/api/v1/agent-e2e/register?jwtApiKey=e2e-secret-token"});
  EXPECT_EQ(put.out, "202");
  const std::string props = ReadText(inst.Data() + "/config/agent.properties");
  EXPECT_THAT(props, HasSubstr("agent.UUID=agent-e2e\n"));
  EXPECT_THAT(props, HasSubstr("agent.jwtApiKey=e2e-secret-token\n"));
  EXPECT_THAT(props, HasSubstr("agent.registered=true\n"));
  EXPECT_EQ(Tool({"curl", "-sS", plain + "/agent/api/v1/agent/status"}).out, "true\n");
  EXPECT_THAT(Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/status")}).out,
              HasSubstr("\"agent_uuid\":\"agent-e2e\""));
  // Another page may not.
  auto foreign = Tool({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                       "Origin: https://evil.example",
                       plain + "/agent/api/v1/agent-evil/register?jwtApiKey=x"});
  EXPECT_EQ(foreign.out, "403");

  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
  EXPECT_THAT(ReadText(inst.LogFile()), HasSubstr("\"msg\":\"agent registered via dashboard\""));
  EXPECT_THAT(ReadText(inst.LogFile()), Not(HasSubstr("e2e-secret-token")));
  EXPECT_THAT(client.Out(), Not(HasSubstr("e2e-secret-token")));
}

// The page in a real browser whose NSS database trusts the install's test CA: under the local host
// name the Register button works; at 127.0.0.1 the warning shows and the button is disabled.
TEST(ClientAgentWebTest, ABrowserSeesTheWarningAndADisabledButtonOnlyAt127001) {
  Install inst;
  const std::string home = inst.Path("browser-home");
  const std::string nss = home + "/.pki/nssdb";
  fs::create_directories(nss);
  for (auto argv : std::vector<std::vector<std::string>>{
           {"certutil", "-d", "sql:" + nss, "-N", "--empty-password"},
           {"certutil", "-d", "sql:" + nss, "-A", "-n", "corvalt-test-ca", "-t", "C,,", "-i",
            inst.CA()}}) {
    auto r = Tool(argv);
    ASSERT_TRUE(r.status.Success()) << r.err;
  }
  Client client(inst.Options({"CV_IS_HEADLESS=true"}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  ASSERT_TRUE(client.WaitEntry("agent web listening", "server", "agent-web-https"));

  // The DOM after the page's script ran.
  auto dom = [&](const std::string& url) {
    os::ProcessOptions o;
    o.program = "chromium";
    o.args = {"--headless=new",
              "--no-sandbox",
              "--disable-gpu",
              "--no-first-run",
              "--user-data-dir=" + inst.Path("browser-profile"),
              "--dump-dom",
              url};
    o.clear_env = true;
    o.env = {"HOME=" + home, "PATH=" + std::string(std::getenv("PATH"))};
    auto r = RunProgram(o, std::chrono::seconds(90));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->out : std::string();
  };
  const std::regex warning_shown(R"re(<div id="local-name-warning" class="warning">)re");
  const std::regex warning_hidden(R"re(<div id="local-name-warning" class="warning hidden">)re");
  const std::regex disabled(
      R"re(<button type="button" class="button disabled">Register</button>)re");
  const std::regex enabled(
      R"re(<button type="button" class="button" onclick="window.location.href='/agent/register'">Register</button>)re");

  std::string named = dom("https://localhost:" + std::to_string(inst.HTTPSPort()) + "/agent/");
  EXPECT_TRUE(std::regex_search(named, warning_hidden)) << named;
  EXPECT_TRUE(std::regex_search(named, enabled)) << named;

  std::string local = dom("http://127.0.0.1:" + std::to_string(inst.HTTPPort()) + "/agent/");
  EXPECT_TRUE(std::regex_search(local, warning_shown)) << local;
  EXPECT_TRUE(std::regex_search(local, disabled)) << local;
  EXPECT_THAT(local, HasSubstr("Check local DNS settings."));

  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
}

}  // namespace
}  // namespace corvalt::testing
