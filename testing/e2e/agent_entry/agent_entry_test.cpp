// corvalt-agent's start as a user sees it: statuses, standard error, console and file logging.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/support/run_program.h"

namespace corvalt::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs corvalt-agent with only the given environment (plus PATH) and arguments.
// With `close_stdout` a shell closes descriptor 1 and becomes corvalt-agent.
ProgramOutput RunAgent(std::vector<std::string> env, std::vector<std::string> args = {},
                       bool close_stdout = false) {
  os::ProcessOptions opts;
  opts.program = BuildPath("bin/corvalt-agent");
  opts.args = std::move(args);
  if (close_stdout) {
    opts.args.insert(opts.args.begin(), {"-c", "exec \"$0\" \"$@\" >&-", opts.program});
    opts.program = "/bin/sh";
  }
  opts.clear_env = true;
  opts.env = std::move(env);
  if (const char* path = std::getenv("PATH")) opts.env.insert(opts.env.begin(), std::string("PATH=") + path);
  auto r = RunProgram(opts, std::chrono::seconds(30));
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(ProgramOutput{});
}

TEST(AgentEntryTest, StatusesAndMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> env, args;
    int code;
    std::string err_prefix;  // start of standard error
    std::string out_part;    // part of standard output
  } cases[] = {
      {"no environment", {}, {}, 1,
       "Fatal: invalid configuration: CV_DATA_DIR is required (set by agent-starter)\n", ""},
      {"h", {}, {"-h"}, 0, "Usage of corvalt-agent:\n", ""},
      {"help with invalid mode", {"CV_AGENT_MODE=Executor"}, {"-help"}, 0, "",
       "USAGE:\n  corvalt-agent [options]\n"},
      {"unknown flag", {}, {"-bogus"}, 2,
       "flag provided but not defined: -bogus\nUsage of corvalt-agent:\n", ""},
      {"wrong-case mode", {"CV_AGENT_MODE=Executor"}, {}, 1,
       "Fatal: invalid configuration: invalid CV_AGENT_MODE: \"Executor\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunAgent(c.env, c.args);
    EXPECT_EQ(r.status.code, c.code) << r.err;
    EXPECT_THAT(r.err, StartsWith(c.err_prefix));
    EXPECT_THAT(r.out, HasSubstr(c.out_part));
  }
}

TEST(AgentEntryTest, OrchestratorIsRefusedWithFatalEntry) {
  TempDir data;
  auto r = RunAgent({"CV_AGENT_MODE=orchestrator", "CV_DATA_DIR=" + data.path()});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_THAT(r.out, HasSubstr("Failed to initialize application"));
  EXPECT_THAT(r.out, HasSubstr("initializing orchestrator mode: orchestrator mode is not available "
                               "in this build; rebuild with "));
  // The fatal entry reaches the file too.
  std::ifstream file(data.Join("logs/agent.log"));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("\"level\":\"fatal\""));
  EXPECT_THAT(text, HasSubstr("\"msg\":\"Failed to initialize application\""));
  EXPECT_THAT(text, HasSubstr("\"msg\":\"Logging initialized\""));
}

// A data folder (or a payload) that another user of the machine can change is refused before
// anything is read from or written into it, with one line that names the path and the fix; so is
// a link of another user's where its logs folder belongs, which would take the log somewhere
// else, and one that leads to a folder of another user's.
TEST(AgentEntryTest, ADataFolderOthersCanChangeIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to another user needs root";
  }
  struct Case {
    const char* name;
    std::string make;  // what a shell does in the data folder's parent
    std::string bad;   // the path named, relative to that parent
    std::string fix;
  } cases[] = {
      {"world-writable folder", "chmod 0777 data", "data", "chmod go-w "},
      {"folder of another user", "chown 65534 data", "data", "chown 0 "},
      {"payload of another user", "chown 65534 data/payload.json", "data/payload.json", "chown 0 "},
      {"payload others can write", "chmod 0666 data/payload.json", "data/payload.json",
       "chmod go-w "},
      {"logs folder a link of another user",
       "mkdir elsewhere && ln -s ../elsewhere data/logs && chown -h 65534 data/logs", "data/logs",
       "rm "},
      {"logs folder a link to a folder of another user",
       "mkdir elsewhere && chown 65534 elsewhere && ln -s ../elsewhere data/logs", "elsewhere",
       "chown 0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = dir.Join("data");
    std::filesystem::create_directories(data);
    std::ofstream(data + "/payload.json") << "{}";
    ASSERT_EQ(std::system(("cd " + dir.path() + " && " + c.make).c_str()), 0);
    auto r = RunAgent({"CV_AGENT_MODE=orchestrator", "CV_DATA_DIR=" + data,
                       "CV_PAYLOAD_PATH=" + data + "/payload.json",
                       "CV_METADATA_PATH=" + data + "/payload.json"});
    EXPECT_EQ(r.status.code, 1);
    const std::string bad = dir.Join(c.bad);
    EXPECT_THAT(r.err, StartsWith("Fatal: unsafe data folder: " + bad + " "));
    EXPECT_THAT(r.err, HasSubstr("(fix: " + c.fix));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // No logs folder made (the row with a link keeps the link), and nothing logged anywhere.
    EXPECT_TRUE(std::filesystem::is_symlink(data + "/logs") ||
                !std::filesystem::exists(data + "/logs"));
    EXPECT_FALSE(std::filesystem::exists(data + "/logs/agent.log"));
  }
}

// An owner who moved the logs folder to another disk left a link of theirs in its place: the log
// goes where it leads.
TEST(AgentEntryTest, LogsFolderMovedByItsOwnerIsFollowed) {
  TempDir dir;
  const std::string data = dir.Join("data");
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(dir.Join("disk/logs"));
  std::filesystem::create_directory_symlink("../disk/logs", data + "/logs");
  auto r = RunAgent({"CV_AGENT_MODE=orchestrator", "CV_DATA_DIR=" + data});
  EXPECT_EQ(r.status.code, 1) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("file logging unavailable")));
  std::ifstream file(dir.Join("disk/logs/agent.log"));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("\"msg\":\"Failed to initialize application\""));
  EXPECT_TRUE(std::filesystem::is_symlink(data + "/logs"));
}

TEST(AgentEntryTest, ConsoleLevelFromConfiguration) {
  TempDir data;
  const std::vector<std::string> base = {"CV_AGENT_MODE=orchestrator", "CV_DATA_DIR=" + data.path()};
  struct Case {
    std::string level;
    bool debug_on_console;
  } cases[] = {{"TRACE", true}, {"debug", true}, {"warn", false}, {"error", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto env = base;
    env.push_back("CV_LOGGING_LEVEL=" + c.level);
    auto r = RunAgent(env);
    // "Logging initialized" is an info entry and shows at both levels; its `debug` field says
    // which level the console took.
    EXPECT_THAT(r.out, HasSubstr("Logging initialized"));
    EXPECT_THAT(r.out, HasSubstr(c.debug_on_console ? "\"debug\": true" : "\"debug\": false"));
  }
}

TEST(AgentEntryTest, UnwritableLogsFolderFallsBackToConsole) {
  TempDir data;
  // A file where the logs folder should be makes the folder impossible to create, also as root.
  std::ofstream(data.Join("logs")) << "not a folder";
  auto r = RunAgent({"CV_AGENT_MODE=orchestrator", "CV_DATA_DIR=" + data.path()});
  EXPECT_THAT(r.out, HasSubstr("file logging unavailable, using console-only"));
  // The run goes on to the application (which refuses this mode).
  EXPECT_THAT(r.out, HasSubstr("Failed to initialize application"));
  EXPECT_EQ(r.status.code, 1);
}

// A caller that closed standard output leaves descriptor 1 free: the console must not take over
// whatever the agent opens next (the log's lock file, a connection).
TEST(AgentEntryTest, ClosedStandardOutputPutsConsoleLinesNowhere) {
  TempDir data;
  auto r = RunAgent({"CV_AGENT_MODE=orchestrator", "CV_DATA_DIR=" + data.path()}, {}, true);
  EXPECT_EQ(r.status.code, 1) << r.err;
  for (const auto& entry : std::filesystem::directory_iterator(data.Join("logs"))) {
    std::ifstream file(entry.path());
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (entry.path().filename() == "agent.log") {
      EXPECT_THAT(text, HasSubstr("\"msg\":\"Failed to initialize application\""));
    } else {
      EXPECT_THAT(text, Not(HasSubstr("Failed to initialize application"))) << entry.path();
    }
  }
}

}  // namespace
}  // namespace corvalt::testing
