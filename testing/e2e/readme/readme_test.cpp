// The README's shell examples run as a reader runs them, against the test tree: "Run it from a
// build tree" with the tree as `build`, and the install of "Build and install the programs"
// followed by the same example with the installed client. Only what would collide with other
// tests running at the same time is replaced: the example's folder and the ports of the client's
// listeners (the control server's in the example's text, the others through the environment).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/os/process.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"

namespace corvalt::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Readme() {
  std::ifstream in(SourcePath("README.md"));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The shell block that follows `lead` in the README ("" when there is none).
std::string ShellBlockAfter(const std::string& readme, const std::string& lead) {
  const size_t at = readme.find(lead);
  if (at == std::string::npos) return "";
  const std::string open = "```sh\n";
  const size_t begin = readme.find(open, at);
  if (begin == std::string::npos) return "";
  const size_t end = readme.find("```", begin + open.size());
  if (end == std::string::npos) return "";
  return readme.substr(begin + open.size(), end - begin - open.size());
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs `script` with bash in `cwd`, stopping at the first failing command, in an environment of
// the test's own folders and free ports (a reader's would be their own home and the defaults).
Result<ProgramOutput> RunScript(const std::string& script, const std::string& cwd,
                                const std::string& home, int starter_port) {
  const int http = UnusedFixedPort(), https = UnusedFixedPort();
  os::ProcessOptions opts;
  opts.program = "/bin/bash";
  opts.args = {"-euo", "pipefail", "-c", script};
  opts.dir = cwd;
  opts.env = {"HOME=" + home,
              "XDG_CONFIG_HOME=" + home + "/.config",
              "XDG_DATA_HOME=" + home + "/.local/share",
              "CV_STARTER_PORT=" + std::to_string(starter_port),
              "CV_HTTP_PORT=" + std::to_string(http),
              "CV_HTTPS_PORT=" + std::to_string(https)};
  return RunProgram(opts, std::chrono::seconds(180));
}

class ReadmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    example_ = ShellBlockAfter(Readme(), "Run it from a build tree:");
    ASSERT_THAT(example_, HasSubstr("build/bin/corvalt-client"));
    ASSERT_THAT(example_, HasSubstr("/tmp/cv"));
    ASSERT_THAT(example_, HasSubstr("8585"));
    port_ = UnusedFixedPort();
    ASSERT_NE(port_, 0);
  }

  // The example with the test's folder and port.
  std::string Example(const std::string& client) const {
    std::string s = ReplaceAll(example_, "/tmp/cv", dir_.Join("cv"));
    s = ReplaceAll(s, "8585", std::to_string(port_));
    return ReplaceAll(s, "build/bin/corvalt-client", client);
  }

  // What every run of the example shows: the control server's health answer, and a client that
  // started (its execution agent found) and stopped in order.
  void ExpectTheClientAnswered(const Result<ProgramOutput>& r) const {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->status.Success()) << r->status.String() << "\n" << r->out << r->err;
    EXPECT_THAT(r->out, HasSubstr(R"({"status":"ok"})")) << r->err;
    // A failed start is one line "agent: <error>".
    EXPECT_THAT("\n" + r->out + r->err, Not(HasSubstr("\nagent: ")));
    EXPECT_THAT(r->out + r->err, Not(HasSubstr("not found at")));
  }

  TempDir dir_;
  std::string example_;
  int port_ = 0;
};

TEST_F(ReadmeTest, TheClientRunsFromTheBuildTreeAsWritten) {
  // The reader's clone: `build` is the test tree.
  const std::string clone = dir_.Join("clone");
  fs::create_directories(clone);
  fs::create_directory_symlink(BuildPath(""), clone + "/build");
  ExpectTheClientAnswered(
      RunScript(Example("build/bin/corvalt-client"), clone, dir_.Join("home"), port_));
}

TEST_F(ReadmeTest, TheInstallLaysOutARootTheClientRunsFrom) {
  const std::string block = ShellBlockAfter(Readme(), "## Build and install the programs");
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = block.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(block.substr(at, nl - at));
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 3u) << block;
  // The install line, with the test tree in place of the Release tree and a folder of the test's.
  const std::string prefix = dir_.Join("corvalt");
  std::string install = ReplaceAll(lines[2], "build-release", BuildPath(""));
  install = ReplaceAll(install, "~/corvalt", prefix);
  ASSERT_THAT(install, HasSubstr("cmake --install "));
  auto installed = RunScript(install, dir_.path(), dir_.Join("home"), port_);
  ASSERT_TRUE(installed) << installed.error().Message();
  ASSERT_TRUE(installed->status.Success()) << installed->out << installed->err;

  for (const char* program : {"corvalt-client", "go-agent/corvalt-agent"}) {
    struct stat st {};
    const std::string path = prefix + "/" + program;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_NE(st.st_mode & S_IXUSR, 0u) << path;
  }
  // Nothing of the test tree comes along.
  for (const auto& e : fs::recursive_directory_iterator(prefix)) {
    const std::string rel = fs::relative(e.path(), prefix).string();
    EXPECT_TRUE(rel == "corvalt-client" || rel == "go-agent" || rel == "go-agent/corvalt-agent")
        << rel;
  }

  ExpectTheClientAnswered(
      RunScript(Example(prefix + "/corvalt-client"), dir_.path(), dir_.Join("home"), port_));
}

}  // namespace
}  // namespace corvalt::testing
