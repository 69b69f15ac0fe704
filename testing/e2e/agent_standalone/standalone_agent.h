// corvalt-agent in standalone mode as the end-to-end tests start it: the real program with its own
// data folder and the fake API-step sidecar, its console collected and its log file read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/os/process.h"
#include "testing/support/temp_dir.h"

namespace corvalt::standalone_e2e {

inline std::string SourceDir() { return std::getenv("CORVALT_SOURCE_DIR"); }
inline std::string AgentBinary() {
  return std::string(std::getenv("CORVALT_BINARY_DIR")) + "/bin/corvalt-agent";
}

// Which console streams of the agent are pipes whose reading end the test closes at once, as
// when the agent's output is piped into a program that quits.
struct ClosedConsole {
  bool out = false;
  bool err = false;
};

// One corvalt-agent process with its own data directory; its console output is collected.
class Agent {
 public:
  explicit Agent(int port, std::vector<std::string> extra_env = {}, ClosedConsole closed = {})
      : port_(port) {
    std::filesystem::create_directories(dir_ / "root");
    os::ProcessOptions opts;
    opts.program = AgentBinary();
    opts.env = {"CV_AGENT_MODE=standalone",
                "CV_DATA_DIR=" + (dir_ / "data").string(),
                "CV_ROOT_DIR=" + (dir_ / "root").string(),
                "CV_HTTP_PORT=" + std::to_string(port),
                "CV_APP_SERVER_URL=http://127.0.0.1:9",
                "CV_API_STEP_SIDECAR_ENTRY=" + SourceDir() + "/testing/fakes/sidecar/sidecar.mjs"};
    opts.env.insert(opts.env.end(), extra_env.begin(), extra_env.end());
    opts.stdout_mode = os::Stdio::kPipe;
    opts.stderr_mode = os::Stdio::kPipe;
    auto p = os::Process::Start(opts);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (!p) return;
    proc_ = std::move(*p);
    if (closed.out) {
      proc_->Stdout()->Close();
    } else {
      readers_.emplace_back([this] { Collect(*proc_->Stdout()); });
    }
    if (closed.err) {
      proc_->Stderr()->Close();
    } else {
      readers_.emplace_back([this] { Collect(*proc_->Stderr()); });
    }
  }
  ~Agent() {
    // The reader threads read the process's pipes, so the process object must outlive them: end
    // the agent's group, stop the readers (a helper left in the group may still hold a pipe
    // open), join them, and only then free the process.
    if (proc_) {
      (void)proc_->KillGroup();
      proc_->Stdout()->Cancel();
      proc_->Stderr()->Cancel();
    }
    for (auto& t : readers_) t.join();
    readers_.clear();
    proc_.reset();
  }

  os::Process& Proc() { return *proc_; }
  std::string Console() {
    std::lock_guard lock(mu_);
    return console_;
  }
  // The JSON entries of the log file, in order.
  std::vector<nlohmann::json> FileLog() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "data" / "logs" / "agent.log");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }
  // Index of the first file entry with this message (and module), or -1.
  long Find(const std::string& msg, const std::string& module = "") const {
    auto entries = FileLog();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].value("msg", "") == msg &&
          (module.empty() || entries[i].value("module", "") == module)) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }

  Result<net::Client::Buffered> Call(const std::string& method, const std::string& path,
                                     std::string body = "", const std::string& host = "127.0.0.1") {
    net::ClientRequest req{.method = method,
                           .url = fmt::format("http://{}:{}{}", host, port_, path)};
    if (!body.empty()) {
      // The service's callers send their run requests as JSON.
      req.headers.Set("Content-Type", "application/json");
      req.body = net::RequestBody::Bytes(std::move(body));
    }
    req.timeout = std::chrono::seconds(30);
    return client_.DoBuffered(Context::Background(), std::move(req), 1 << 20);
  }

 private:
  void Collect(os::PipeReader& pipe) {
    char buf[4096];
    for (;;) {
      auto n = pipe.Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard lock(mu_);
      console_.append(buf, *n);
    }
  }

  int port_;
  corvalt::testing::TempDir dir_{"corvalt-e2e"};
  std::unique_ptr<os::Process> proc_;
  std::vector<std::thread> readers_;
  std::mutex mu_;
  std::string console_;
  net::Client client_;
};

}  // namespace corvalt::standalone_e2e
