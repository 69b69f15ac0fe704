// corvalt-client in mode go with the nuvo browser agent's fake (testing/fakes/nuvo) installed
// where provisioning puts the real one.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "testing/e2e/client_entry/client_harness.h"

namespace corvalt::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json Info(const Install& inst) {
  auto r = Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/info")});
  return json::parse(r.out, nullptr, false);
}

// The program is put in place before the client starts, so the client has only to find it, run it
// and report it on "/info".
TEST(ClientNuvoTest, InfoReportsTheSupervisedProgramAndTheStopEndsIt) {
  Install inst;
  TempDir state;
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string dir = inst.Root() + "/nuvo-browser-agent";
  e2e_fs::create_directories(dir);
  e2e_fs::copy_file(BuildPath("bin/fake-nuvo-browser-agent"), dir + "/nuvo-browser-agent");
  e2e_fs::permissions(dir + "/nuvo-browser-agent", e2e_fs::perms(0755));
  // The temporary stream closes at the end of this statement, so the version is on disk before the
  // client looks for it.
  std::ofstream(dir + "/version.properties") << "version=4.5.6\n";
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // No asset server: provisioning's look at the manifest fails at once and installs nothing.
  Client client(inst.Options({"CV_NUVO_MANIFEST_URL=http://127.0.0.1:1/nuvo/manifest.json",
                              "CV_NUVO_BROWSER_BASE_URL=" + base + "/", "CV_NUVO_GRPC_PORT=50321",
                              "FAKE_NUVO_DIR=" + state.path(),
                              "FAKE_NUVO_HTTP_PORT=" + std::to_string(port)}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  ASSERT_TRUE(client.WaitEntry("nuvo browser agent ready", "url", base)) << client.Out();
  ASSERT_TRUE(Eventually([&] { return Info(inst).value("nuvoHealthy", false); })) << client.Out();
  json info = Info(inst);
  EXPECT_EQ(info["nuvoUrl"], base);
  EXPECT_EQ(info["nuvoInstalled"], true);
  EXPECT_EQ(info["nuvoVersion"], "4.5.6");

  const std::string pid_file = inst.Data() + "/nuvo-browser-agent.pid";
  // Read while the client runs, because the pid file is gone after the stop. A missing or empty
  // file gives 0, which the next check refuses.
  const int pid = std::atoi(ReadText(pid_file).c_str());
  ASSERT_GT(pid, 0);
  // The fake's record of its starts shows the port from the environment passed on as two separate
  // arguments, the flag and its value.
  auto starts = ReadText(state.Join("starts.jsonl"));
  EXPECT_NE(starts.find("\"--grpc-port\",\"50321\""), std::string::npos) << starts;
  // The line in the log holds the pid, which ties the captured output to the very process that the
  // pid file names.
  EXPECT_NE(ReadText(inst.Data() + "/logs/nuvo-browser-agent.log")
                .find("fake nuvo " + std::to_string(pid) + " line 1"),
            std::string::npos);

  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
  // The process may take a moment to disappear, so it is given ten seconds, while the pid file
  // must already be gone by then.
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 10s));
  EXPECT_FALSE(e2e_fs::exists(pid_file));
}

}  // namespace
}  // namespace corvalt::testing
