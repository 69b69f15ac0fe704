// The harness of the end-to-end tests of corvalt-client: one install (root and data folders,
// a throwaway web-server certificate, the environment that points the client at them) and a
// running client whose console output is collected while it runs.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/file.h"
#include "foundation/os/process.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"

namespace corvalt::testing {

namespace e2e_fs = std::filesystem;

inline constexpr auto kWait = std::chrono::seconds(30);

// Ended and reaped by whoever it belonged to (a zombie counts as gone: it runs nothing).
inline bool Gone(int pid) { return corvalt::testing::ProcessGone(pid); }

inline int FreePort() { return corvalt::testing::UnusedFixedPort("127.0.0.1"); }

inline std::string ReadText(const std::string& path) {
  return os::ReadFile(path, 64 << 20).value_or("");
}

// Waits until the file at `path` holds `text`. The client writes each entry to the console first
// and to its log file after: a line seen on the console may not have reached the file yet.
inline bool WaitFileHolds(const std::string& path, const std::string& text) {
  return Eventually([&] { return ReadText(path).find(text) != std::string::npos; });
}

// The fake agent's finished records in `dir`, by file name. The fake writes "<name>.json.tmp" and
// renames it, so a record listed here is complete; the ".tmp" may still be empty or half written.
inline std::vector<std::string> FakeAgentRecords(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : e2e_fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".json") out.push_back(e.path().filename());
  }
  return out;
}

// One install: a root folder, a data folder with a throwaway web-server certificate, and the
// environment that points corvalt-client at them.
class Install {
 public:
  Install() {
    e2e_fs::create_directories(Root());
    e2e_fs::create_directories(Data() + "/certs");
    auto certs = net::testing::GenerateTestCerts();
    EXPECT_TRUE(certs);
    certs_ = *certs;
    std::ofstream(Data() + "/certs/server.crt") << certs_.cert_pem;
    std::ofstream(Data() + "/certs/server.key") << certs_.key_pem;
    std::ofstream(dir_.Join("ca.pem")) << certs_.ca_cert_pem;
    // The execution agent where the install puts it: the client does not start without one.
    e2e_fs::create_directories(Root() + "/go-agent");
    std::ofstream(Root() + "/go-agent/corvalt-agent") << "#!/bin/sh\nexit 0\n";
    e2e_fs::permissions(Root() + "/go-agent/corvalt-agent", e2e_fs::perms(0755));
    port_ = FreePort();
    http_port_ = FreePort();
    https_port_ = FreePort();
  }

  std::string Path(const std::string& relative) const { return dir_.Join(relative); }
  std::string Root() const { return dir_.Join("root"); }
  std::string Data() const { return dir_.Join("data"); }
  std::string CA() const { return dir_.Join("ca.pem"); }
  std::string PidFile() const { return Data() + "/agent-starter.pid"; }
  std::string LogFile() const { return Data() + "/logs/agent.log"; }
  int Port() const { return port_; }
  // The agent web server's plain and secure ports.
  int HTTPPort() const { return http_port_; }
  int HTTPSPort() const { return https_port_; }
  std::string URL(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }

  os::ProcessOptions Options(std::vector<std::string> extra_env = {}) const {
    os::ProcessOptions o;
    o.program = BuildPath("bin/corvalt-client");
    o.clear_env = true;
    if (const char* path = std::getenv("PATH")) o.env.push_back(std::string("PATH=") + path);
    o.env.push_back("HOME=" + dir_.path());
    o.env.push_back("XDG_DATA_HOME=" + dir_.Join("xdg-data"));
    o.env.push_back("XDG_CONFIG_HOME=" + dir_.Join("xdg-config"));
    o.env.push_back("CV_ROOT_DIR=" + Root());
    o.env.push_back("CV_DATA_DIR=" + Data());
    o.env.push_back("CV_EXECUTION_MODE=go");
    // No web application: a start that needs one fails at once instead of reaching out.
    o.env.push_back("CV_APP_SERVER_URL=http://127.0.0.1:1");
    o.env.push_back("CV_STARTER_PORT=" + std::to_string(port_));
    o.env.push_back("CV_HTTP_PORT=" + std::to_string(http_port_));
    o.env.push_back("CV_HTTPS_PORT=" + std::to_string(https_port_));
    o.env.push_back("CV_LOGGING_LEVEL=debug");
    for (auto& e : extra_env) o.env.push_back(std::move(e));
    o.stdout_mode = os::Stdio::kPipe;
    o.stderr_mode = os::Stdio::kPipe;
    return o;
  }

 private:
  TempDir dir_;
  net::testing::TestCerts certs_;
  int port_ = 0;
  int http_port_ = 0;
  int https_port_ = 0;
};

// A running corvalt-client whose output is collected while it runs.
class Client {
 public:
  explicit Client(const os::ProcessOptions& opts) {
    auto p = os::Process::Start(opts);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return;
    proc_ = std::move(*p);
    if (proc_->Stdout()) readers_.emplace_back([this] { Collect(*proc_->Stdout(), out_); });
    if (proc_->Stderr()) readers_.emplace_back([this] { Collect(*proc_->Stderr(), err_); });
  }
  ~Client() {
    if (proc_) (void)proc_->KillGroup();
    readers_.clear();
  }

  int Pid() const { return proc_ ? proc_->Pid() : 0; }

  // Waits until standard output holds `text`.
  bool WaitOut(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return out_.find(text) != std::string::npos; });
  }
  // Waits until standard error holds `text`. The two streams are read apart: a line seen on one
  // says nothing about what has been read of the other.
  bool WaitErr(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return err_.find(text) != std::string::npos; });
  }
  // Waits until standard output holds `text` at least `n` times.
  bool WaitOutCount(const std::string& text, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      size_t count = 0;
      for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) {
        ++count;
      }
      return count >= n;
    });
  }
  // Waits until standard output holds at least `n` console entries with the message `msg`
  // whose fields include `key` with the value `value`.
  bool WaitEntry(const std::string& msg, const std::string& key, const std::string& value,
                 size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return CountEntries(out_, msg, key, value) >= n; });
  }
  size_t Entries(const std::string& msg, const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    return CountEntries(out_, msg, key, value);
  }
  // The fields of every console entry with the message `msg`, oldest first.
  std::vector<nlohmann::json> Fields(const std::string& msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    std::istringstream in(out_);
    for (std::string line; std::getline(in, line);) {
      auto tab = line.rfind("\t{");
      if (tab == std::string::npos) continue;
      std::string head = line.substr(0, tab);
      if (head.substr(head.rfind('\t') + 1) != msg) continue;
      auto fields = nlohmann::json::parse(line.substr(tab + 1), nullptr, false);
      if (fields.is_object()) out.push_back(std::move(fields));
    }
    return out;
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  os::ExitStatus Signal(int sig) {
    if (sig == SIGINT) {
      (void)proc_->Interrupt();
    } else {
      (void)proc_->Terminate();
    }
    return Exit();
  }
  // The exit status when the client ends within `wait`, else nothing (it keeps running).
  std::optional<os::ExitStatus> Exit(std::chrono::milliseconds wait) {
    auto st = proc_->WaitFor(wait);
    if (!st || !*st) return std::nullopt;
    readers_.clear();
    return **st;
  }
  os::ExitStatus Exit() {
    auto st = proc_->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    EXPECT_TRUE(st && *st) << "corvalt-client did not end";
    readers_.clear();
    return st && *st ? **st : os::ExitStatus{};
  }

 private:
  // A console line is "time<TAB>LEVEL[<TAB>logger]<TAB>message[<TAB>{fields}]".
  static size_t CountEntries(const std::string& out, const std::string& msg, const std::string& key,
                             const std::string& value) {
    size_t count = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      auto tab = line.rfind("\t{");
      std::string head = tab == std::string::npos ? line : line.substr(0, tab);
      if (head.substr(head.rfind('\t') + 1) != msg) continue;
      if (tab == std::string::npos) continue;
      auto fields = nlohmann::json::parse(line.substr(tab + 1), nullptr, false);
      if (fields.is_object() && fields.value(key, "") == value) ++count;
    }
    return count;
  }

  void Collect(os::PipeReader& pipe, std::string& into) {
    char buf[4096];
    while (true) {
      auto n = pipe.Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      {
        std::lock_guard lock(mu_);
        into.append(buf, *n);
      }
      cv_.notify_all();
    }
  }

  std::unique_ptr<os::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::vector<std::jthread> readers_;
};

inline ProgramOutput Tool(std::vector<std::string> argv) {
  os::ProcessOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  auto r = RunProgram(o, kWait);
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or(ProgramOutput{});
}

// The schema's descriptor set, which the fake push gateway serves from.
inline std::string DescriptorSet() {
  const char* dir = std::getenv("CORVALT_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/proto-models/corvalt.binpb";
}

}  // namespace corvalt::testing
