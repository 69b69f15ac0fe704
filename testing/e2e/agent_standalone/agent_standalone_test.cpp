// corvalt-agent in standalone mode, run as the real program: module order, health, can-stop,
// run requests, API steps through the (fake) sidecar, callback routes from other machines,
// and the exit statuses of an interrupt and of a port in use.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/server.h"
#include "foundation/os/process.h"
#include "testing/e2e/agent_standalone/standalone_agent.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace corvalt::standalone_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::Eventually;

// The program is told its port before it starts: one the system does not hand out meanwhile.
int FreePort() { return corvalt::testing::UnusedFixedPort(""); }

// An address of this machine that is not a loopback one, or "" when it has none.
std::string NonLoopbackAddress() {
  os::ProcessOptions opts;
  opts.program = "hostname";
  opts.args = {"-I"};
  opts.stdout_mode = os::Stdio::kPipe;
  auto p = os::Process::Start(opts);
  if (!p) return "";
  os::LineReader lines(*(*p)->Stdout(), 4096);
  auto line = lines.Next();
  (void)(*p)->Wait();
  if (!line || !*line) return "";
  std::istringstream words(**line);
  std::string addr;
  while (words >> addr) {
    if (addr.find(':') == std::string::npos && addr.rfind("127.", 0) != 0) return addr;
  }
  return "";
}

TEST(AgentStandaloneTest, ServesThenStopsInReverseOnInterrupt) {
  int port = FreePort();
  Agent agent(port);
  ASSERT_TRUE(Eventually([&] {
    auto r = agent.Call("GET", "/agent/health");
    return r.has_value() && r->status == 200;
  })) << agent.Console();

  auto health = agent.Call("GET", "/agent/health");
  EXPECT_EQ(health->body, R"({"status":"ok"})");
  EXPECT_EQ(health->headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(health->headers.GetOr("X-Request-Id").size(), 16u);

  // The sidecar module starts before the HTTP server.
  long sidecar = agent.Find("starting module", "api-step-sidecar");
  long http = agent.Find("starting module", "http-server");
  ASSERT_GE(sidecar, 0);
  EXPECT_LT(sidecar, http);
  // Printed once every module has started, the HTTP server last: it may still be on its way.
  EXPECT_TRUE(Eventually([&] {
    return agent.Console().find("Corvalt Agent is now running!") != std::string::npos;
  })) << agent.Console();

  auto can_stop = agent.Call("GET", "/agent/can-stop");
  EXPECT_EQ(can_stop->status, 200);
  EXPECT_EQ(can_stop->body, R"({"canStop":true})");

  auto run = agent.Call("POST", "/agent/api/v1/agent/run/4711",
                        R"({"name":"Chrome","envSettings":{"tenantSchema":"t"}})");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, 202);
  EXPECT_TRUE(run->headers.Has("X-Agent-Hostname"));
  EXPECT_EQ(run->body, "");
  ASSERT_TRUE(Eventually([&] { return agent.Find("Execution starting") >= 0; }));

  // API steps through the sidecar, once it has announced its port.
  ASSERT_TRUE(Eventually([&] {
    auto r = agent.Call("POST", "/agent/api/v1/api_step/run_step", R"({"id":1})");
    return r.has_value() && r->status == 200;
  }));
  struct Case {
    const char* entity;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {R"({"fakeReply":{"status":200,"body":{"result":"SUCCESS","apiStepResultDTO":{"ok":true}}}})",
       200, R"({"ok":true})"},
      {R"({"fakeReply":{"status":503,"body":{}}})", 503,
       "{\"message\":\"api-executor not configured\"}\n"},
      {R"({"fakeReply":{"status":500,"body":{"result":"FAILURE","message":"boom"}}})", 500,
       "{\"message\":\"api-executor failed: sidecar HTTP 500: boom\"}\n"},
      {R"({"fakeReply":{"status":200,"body":{"result":"FAILURE","message":"status was 404"}}})",
       422, "{\"error\":\"status was 404\"}\n"},
      {"not json", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entity);
    auto r = agent.Call("POST", "/agent/api/v1/api_step/run_step", c.entity);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(r->body, c.body);
    }
  }

  // Callback routes: loopback peers reach them (the step-group loader refuses a request that
  // names no type).
  auto load = agent.Call("POST", "/agent/load-subtree", "{}");
  ASSERT_TRUE(load.has_value()) << load.error().Message();
  EXPECT_EQ(load->status, 400);
  EXPECT_EQ(load->body, "unsupported type: \n");
  // By default the listener is on loopback only: another address of this machine is refused,
  // and nothing says the service is open to the network.
  std::string external = NonLoopbackAddress();
  if (!external.empty()) {
    EXPECT_FALSE(agent.Call("GET", "/agent/health", "", external).has_value());
    EXPECT_FALSE(agent.Call("POST", "/agent/api/v1/agent/run/1", "{}", external).has_value());
  }
  EXPECT_LT(agent.Find("HTTP server accepts run requests from the network"), 0);

  ASSERT_TRUE(agent.Proc().Interrupt());
  auto exit = agent.Proc().WaitFor(60s);
  ASSERT_TRUE(exit.has_value() && exit->has_value()) << agent.Console();
  EXPECT_EQ((*exit)->code, 0) << (*exit)->String() << "\n" << agent.Console();

  long stop_http = agent.Find("stopping module", "http-server");
  long stop_sidecar = agent.Find("stopping module", "api-step-sidecar");
  ASSERT_GE(stop_http, 0);
  EXPECT_LT(stop_http, stop_sidecar);
  EXPECT_LT(agent.Find("Received shutdown signal"), stop_http);
  EXPECT_GT(agent.Find("Graceful shutdown completed"), stop_sidecar);
}

TEST(AgentStandaloneTest, AClosedConsoleNeitherEndsTheAgentNorItsLogFile) {
  struct Case {
    const char* name;
    ClosedConsole closed;
  };
  const Case cases[] = {
      {"standard output closed, standard error read", {.out = true}},
      {"both closed", {.out = true, .err = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    Agent agent(port, {}, c.closed);
    ASSERT_TRUE(Eventually([&] {
      auto r = agent.Call("GET", "/agent/health");
      return r.has_value() && r->status == 200;
    })) << agent.Console();
    // Entries written long after the console broke still reach the file.
    auto run = agent.Call("POST", "/agent/api/v1/agent/run/4711",
                          R"({"name":"Chrome","envSettings":{"tenantSchema":"t"}})");
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, 202);
    ASSERT_TRUE(Eventually([&] { return agent.Find("Execution starting") >= 0; }));

    ASSERT_TRUE(agent.Proc().Interrupt());
    auto exit = agent.Proc().WaitFor(60s);
    ASSERT_TRUE(exit.has_value() && exit->has_value());
    EXPECT_EQ((*exit)->signal, 0) << (*exit)->String();
    EXPECT_EQ((*exit)->code, 0) << (*exit)->String() << "\n" << agent.Console();
    EXPECT_GE(agent.Find("Graceful shutdown completed"), 0);
    if (!c.closed.err) {
      // The broken console is reported once, not once per entry. The agent has ended, but the
      // reader of its standard error may not have taken the report in yet.
      EXPECT_TRUE(Eventually([&] {
        return agent.Console().find("Broken pipe; console output stopped") != std::string::npos;
      })) << agent.Console();
      std::string console = agent.Console();
      size_t reports = 0;
      for (size_t at = console.find("write error"); at != std::string::npos;
           at = console.find("write error", at + 1)) {
        ++reports;
      }
      EXPECT_EQ(reports, 1u) << console;
      EXPECT_NE(console.find("Broken pipe; console output stopped"), std::string::npos) << console;
    }
  }
}

// The link targets of a process's open descriptors, by number.
std::map<int, std::string> OpenDescriptors(int pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec) out[std::stoi(entry.path().filename().string())] = target.string();
  }
  return out;
}

TEST(AgentStandaloneTest, TheSidecarHoldsNoneOfTheAgentsDescriptors) {
  int port = FreePort();
  Agent agent(port);
  auto step_ok = [&] {
    auto r = agent.Call("POST", "/agent/api/v1/api_step/run_step", R"({"id":1})");
    return r.has_value() && r->status == 200;
  };
  ASSERT_TRUE(Eventually(step_ok)) << agent.Console();
  // A sidecar started while the agent already listens and writes its log file: the one after a
  // restart.
  auto last =
      agent.Call("POST", "/agent/api/v1/api_step/run_step", R"({"fakeReply":{"exitCode":3}})");
  ASSERT_TRUE(last.has_value());
  auto spawned = [&] {
    std::vector<int> pids;
    for (const auto& e : agent.FileLog()) {
      if (e.value("msg", "") == "sidecar spawned") pids.push_back(e.value("pid", 0));
    }
    return pids;
  };
  ASSERT_TRUE(Eventually([&] { return spawned().size() >= 2 && step_ok(); })) << agent.Console();
  const int sidecar = spawned().back();

  // Sockets, pipes and files of the agent; shared names such as "anon_inode:[eventfd]" or
  // devices say nothing.
  std::set<std::string> agent_held;
  for (const auto& [fd, target] : OpenDescriptors(agent.Proc().Pid())) {
    if (target.starts_with("socket:") || target.starts_with("pipe:") ||
        (target.starts_with("/") && !target.starts_with("/dev/"))) {
      agent_held.insert(target);
    }
  }
  ASSERT_FALSE(agent_held.empty());
  auto sidecar_fds = OpenDescriptors(sidecar);
  ASSERT_FALSE(sidecar_fds.empty());
  for (const auto& [fd, target] : sidecar_fds) {
    if (fd <= 2) continue;  // its standard streams are the agent's pipes, as they should be
    EXPECT_EQ(agent_held.count(target), 0u) << "sidecar fd " << fd << " -> " << target;
  }
  ASSERT_TRUE(agent.Proc().Interrupt());
  auto exit = agent.Proc().WaitFor(60s);
  ASSERT_TRUE(exit.has_value() && exit->has_value());
  EXPECT_EQ((*exit)->code, 0);
}

// CV_HTTP_HOST opens the listener to the network (an orchestrator calling from another host);
// the start says so, and the runner's callback routes still refuse other machines.
TEST(AgentStandaloneTest, ListensOnTheNetworkWhenAskedAndWarns) {
  int port = FreePort();
  Agent agent(port, {"CV_HTTP_HOST=0.0.0.0"});
  ASSERT_TRUE(Eventually([&] {
    auto r = agent.Call("GET", "/agent/health");
    return r.has_value() && r->status == 200;
  })) << agent.Console();
  long warning = agent.Find("HTTP server accepts run requests from the network");
  ASSERT_GE(warning, 0) << agent.Console();
  EXPECT_EQ(agent.FileLog()[warning].value("level", ""), "warn");
  EXPECT_EQ(agent.FileLog()[warning].value("host", ""), "0.0.0.0");

  std::string external = NonLoopbackAddress();
  if (!external.empty()) {
    auto health = agent.Call("GET", "/agent/health", "", external);
    ASSERT_TRUE(health.has_value()) << health.error().Message();
    EXPECT_EQ(health->status, 200);
    auto refused = agent.Call("POST", "/agent/load-subtree", "{}", external);
    ASSERT_TRUE(refused.has_value()) << refused.error().Message();
    EXPECT_EQ(refused->status, 403);
  }

  ASSERT_TRUE(agent.Proc().Interrupt());
  auto exit = agent.Proc().WaitFor(60s);
  ASSERT_TRUE(exit.has_value() && exit->has_value()) << agent.Console();
  EXPECT_EQ((*exit)->code, 0) << agent.Console();
  auto entries = agent.FileLog();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const nlohmann::json& e) {
                            return e.value("msg", "") ==
                                   "HTTP server accepts run requests from the network";
                          }),
            1);
}

// A page in the user's browser posting a run with a simple (text/plain) request, directly or
// through a name it made resolve to 127.0.0.1, starts nothing.
TEST(AgentStandaloneTest, WebPagesCannotStartRuns) {
  int port = FreePort();
  Agent agent(port);
  ASSERT_TRUE(Eventually([&] {
    auto r = agent.Call("GET", "/agent/health");
    return r.has_value() && r->status == 200;
  })) << agent.Console();
  net::Client client;
  struct Case {
    const char* name;
    const char* host;  // "" = the URL's
    const char* origin;
    const char* content_type;
    int status;
  };
  const Case cases[] = {
      {"rebound page", "attacker.example:8686", "https://attacker.example", "text/plain", 421},
      {"foreign page", "", "https://attacker.example", "text/plain", 403},
      {"local page", "", "http://localhost:1234", "text/plain;charset=UTF-8", 403},
      {"text/plain without an origin", "", "", "text/plain", 415},
      {"form without an origin", "", "", "application/x-www-form-urlencoded", 415},
  };
  for (const auto& c : cases) {
    net::ClientRequest req{
        .method = "POST", .url = fmt::format("http://127.0.0.1:{}/agent/api/v1/agent/run/9", port)};
    if (*c.host) req.headers.Set("Host", c.host);
    if (*c.origin) req.headers.Set("Origin", c.origin);
    req.headers.Set("Content-Type", c.content_type);
    req.body = net::RequestBody::Bytes(R"({"name":"x","envSettings":{"tenantSchema":"t"}})");
    req.timeout = 30s;
    auto r = client.DoBuffered(Context::Background(), std::move(req), 1 << 20);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.name;
  }
  EXPECT_EQ(agent.Call("GET", "/agent/can-stop")->body, R"({"canStop":true})");
  EXPECT_LT(agent.Find("Execution starting"), 0);
  ASSERT_TRUE(agent.Proc().Interrupt());
  auto exit = agent.Proc().WaitFor(60s);
  ASSERT_TRUE(exit.has_value() && exit->has_value()) << agent.Console();
  EXPECT_EQ((*exit)->code, 0) << agent.Console();
}

TEST(AgentStandaloneTest, PortInUseEndsWithFailureStatus) {
  auto taken = net::Listener::Listen("", 0);
  ASSERT_TRUE(taken.has_value());
  Agent agent(taken->Port());
  auto exit = agent.Proc().WaitFor(60s);
  ASSERT_TRUE(exit.has_value() && exit->has_value()) << agent.Console();
  EXPECT_EQ((*exit)->code, 1) << agent.Console();
  long starting = agent.Find("HTTP server starting");
  long service_error = agent.Find("Service error");
  ASSERT_GE(starting, 0);
  EXPECT_LT(starting, service_error);
  EXPECT_LT(service_error, agent.Find("Graceful shutdown completed"));
  EXPECT_GE(agent.Find("Application failed"), 0);
  EXPECT_NE(agent.Console().find("address already in use"), std::string::npos);
}

TEST(AgentStandaloneTest, MissingDataDirIsAConfigurationFailure) {
  os::ProcessOptions opts;
  opts.program = AgentBinary();
  opts.clear_env = true;
  opts.env = {"PATH=/usr/bin:/bin"};
  opts.stderr_mode = os::Stdio::kPipe;
  auto p = os::Process::Start(opts);
  ASSERT_TRUE(p.has_value());
  os::LineReader lines(*(*p)->Stderr(), 4096);
  auto line = lines.Next();
  auto exit = (*p)->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "Fatal: invalid configuration: CV_DATA_DIR is required (set by agent-starter)");
}

}  // namespace
}  // namespace corvalt::standalone_e2e
