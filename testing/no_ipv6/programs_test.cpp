// corvalt-client and corvalt-agent started as on a kernel without IPv6 (corvalt-no-ipv6): with
// their default settings they serve on loopback; told to listen on "::" they end at the start,
// saying which listener failed and that the system has no IPv6.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/net/client.h"
#include "testing/e2e/client_entry/client_harness.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_dir.h"

namespace corvalt::testing {
namespace {

using ::testing::HasSubstr;

// `options` run through corvalt-no-ipv6.
os::ProcessOptions WithoutIPv6(os::ProcessOptions options) {
  // The program must move into the arguments before its field is overwritten, or the launcher
  // would be told to run itself. "/bin/true" becomes "corvalt-no-ipv6 /bin/true". The launcher
  // execs the program in its own process, so signals and the exit status are the program's own.
  options.args.insert(options.args.begin(), options.program);
  options.program = BuildPath("bin/corvalt-no-ipv6");
  return options;
}

// Why the launcher cannot run programs here (it needs root), or empty.
std::string LauncherUnavailable() {
  // A trial run of a harmless program. Status 77 means the launcher was not root and is a reason
  // to skip; another failing status, such as its 125, is recorded as a test failure instead of
  // being hidden by a skip.
  auto run = RunProgram(WithoutIPv6({.program = "/bin/true"}), kWait);
  if (!run) return run.error().Message();
  if (run->status.code == 77) return run->err;
  EXPECT_TRUE(run->status.Success()) << run->status.String() << ": " << run->err;
  return "";
}

TEST(NoIPv6Programs, ClientServesOnLoopbackAndEndsAtAnIPv6ListenSetting) {
  if (auto why = LauncherUnavailable(); !why.empty()) GTEST_SKIP() << why;
  {
    // The inner scope ends the first client and its installation before the second one is made.
    Install inst;
    Client client(WithoutIPv6(inst.Options()));
    // The health request has to wait for this line, or it could arrive before the server listens.
    ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
    auto health = Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/health")});
    EXPECT_EQ(health.out, "{\"status\":\"ok\"}") << health.err;
    auto exit = client.Signal(SIGTERM);
    EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
  }
  Install inst;
  auto run = RunProgram(WithoutIPv6(inst.Options({"CV_STARTER_HOST=::"})), kWait);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->status.code, 1);
  // The whole of standard error is compared, so an additional message fails the test too. The port
  // appears twice, once for the setting and once in the listen address.
  EXPECT_EQ(run->err, fmt::format("agent: init-check ports failed: starter port {0}: listen tcp "
                                  "[::]:{0}: socket: address family not supported by protocol "
                                  "(this system has no IPv6)\n",
                                  inst.Port()));
  // A start that fails must leave no pid file behind.
  EXPECT_FALSE(e2e_fs::exists(inst.PidFile()));
}

TEST(NoIPv6Programs, StandaloneAgentServesOnLoopbackAndEndsAtAnIPv6ListenSetting) {
  if (auto why = LauncherUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir("corvalt-no-ipv6");
  std::filesystem::create_directories(dir.Join("root"));
  // Both runs below use this one port and the same folders; 0 means that no port was found.
  const int port = UnusedFixedPort("");
  ASSERT_NE(port, 0);
  auto options = [&](std::vector<std::string> extra_env) {
    os::ProcessOptions o{.program = BuildPath("bin/corvalt-agent")};
    o.env = {"CV_AGENT_MODE=standalone",
             "CV_DATA_DIR=" + dir.Join("data"),
             "CV_ROOT_DIR=" + dir.Join("root"),
             "CV_HTTP_PORT=" + std::to_string(port),
             "CV_APP_SERVER_URL=http://127.0.0.1:9",
             "CV_API_STEP_SIDECAR_ENTRY=" + SourcePath("testing/fakes/sidecar/sidecar.mjs")};
    // The additions must be in place before the options are wrapped and returned; the second run
    // passes its listen host this way.
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.stdout_mode = os::Stdio::kPipe;
    o.stderr_mode = os::Stdio::kPipe;
    return WithoutIPv6(std::move(o));
  };
  {
    // This agent must be gone before the second run, which could otherwise fail over the occupied
    // port instead of the missing IPv6.
    Client agent(options({}));
    net::Client http;
    // Polling doubles as the wait for the start: a refused connection only counts as not ready
    // yet.
    ASSERT_TRUE(Eventually([&] {
      net::ClientRequest req{.method = "GET",
                             .url = fmt::format("http://127.0.0.1:{}/agent/health", port)};
      req.timeout = std::chrono::seconds(30);
      auto r = http.DoBuffered(Context::Background(), std::move(req), 1 << 20);
      return r && r->status == 200 && r->body == R"({"status":"ok"})";
    })) << agent.Out()
        << agent.Err();
    auto exit = agent.Signal(SIGINT);
    EXPECT_EQ(exit.code, 0) << exit.String() << agent.Out() << agent.Err();
  }
  auto run = RunProgram(options({"CV_HTTP_HOST=::"}), kWait);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->status.code, 1) << run->out << run->err;
  // Both streams are joined and searched for the message, so the test does not depend on where the
  // agent reports it or on what else it logs.
  EXPECT_THAT(run->out + run->err,
              HasSubstr(fmt::format("listen tcp [::]:{}: socket: address family not supported by "
                                    "protocol (this system has no IPv6)",
                                    port)));
}

}  // namespace
}  // namespace corvalt::testing
