#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "corvalt-client/internal/devices/devices.h"
#include "foundation/base/strings.h"
#include "foundation/os/file.h"
#include "foundation/os/process.h"

namespace corvalt::client::devices {
namespace {

namespace fs = std::filesystem;

// A browser that never answers "--version" must not hold up a heartbeat.
constexpr auto kProbeTimeout = std::chrono::seconds(10);
constexpr size_t kMaxProbeOutput = 4096;

std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> RunVersion(const std::string& program) {
  auto proc = os::Process::Start({.program = program,
                                  .args = {"--version"},
                                  .stdout_mode = os::Stdio::kPipe,
                                  .stderr_mode = os::Stdio::kNull});
  if (!proc) return Fail(proc.error());
  os::PipeReader* out_pipe = (*proc)->Stdout();
  // A program that neither answers nor ends must not hold the caller: the read is cancelled.
  std::jthread watchdog([out_pipe](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, kProbeTimeout, [] { return false; });
    if (!stop.stop_requested()) out_pipe->Cancel();
  });
  std::string out;
  char buf[512];
  while (out.size() < kMaxProbeOutput) {
    auto n = out_pipe->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  watchdog.request_stop();
  watchdog.join();
  (void)(*proc)->TerminateGroup(std::chrono::milliseconds(500));
  return out;
}

// The first word of "--version" output that starts with a digit: "Chromium 120.0.6099.224
// built on Debian" gives "120.0.6099.224".
std::string VersionFromOutput(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (start < i && std::isdigit(static_cast<unsigned char>(text[start]))) {
      return std::string(text.substr(start, i - start));
    }
  }
  return {};
}

std::string LookPath(const std::string& name, const std::string& path_env) {
  for (const auto& dir : SplitOn(path_env, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(std::string(dir)) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) &&
        (fs::status(candidate, ec).permissions() & fs::perms::owner_exec) != fs::perms::none) {
      return candidate.string();
    }
  }
  return {};
}

// The "version" key of a provisioned browser's version.properties; empty when absent.
std::string PropertiesVersion(const fs::path& file) {
  auto text = os::ReadFile(file, 64 * 1024);
  if (!text) return {};
  for (auto line : SplitOn(*text, '\n')) {
    std::string_view l = TrimSpace(line);
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimSpace(l.substr(0, eq)) == "version") return std::string(TrimSpace(l.substr(eq + 1)));
  }
  return {};
}

}  // namespace

int64_t MajorVersion(std::string_view version) {
  std::string_view head = version.substr(0, version.find('.'));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), n);
  if (ec != std::errc() || end != head.data() + head.size()) return 0;
  return n;
}

bool DockerEnabled() {
  auto v = Getenv("IS_DOCKER_ENV");
  return v && ToLower(*v) == "true";
}

Result<std::vector<Browser>> Detect(bool container_mode, const std::string& root_dir,
                                    const DetectOptions& options) {
  auto getenv = options.getenv ? options.getenv : Getenv;
  auto probe = options.probe ? options.probe : RunVersion;
  std::vector<Browser> out;
  auto add = [&](std::string name, std::string version, std::string path) {
    int64_t major = MajorVersion(version);
    out.push_back({std::move(name), std::move(version), 64, major, std::move(path)});
  };
  if (container_mode) {
    static constexpr std::array<std::pair<const char*, const char*>, 3> kContainer = {
        {{"CHROME", "Chrome"}, {"FIREFOX", "Firefox"}, {"EDGE", "Edge"}}};
    for (auto [var, name] : kContainer) {
      auto present = getenv(var);
      if (!present || present->empty()) continue;
      add(name, getenv(std::string(var) + "_VERSION").value_or(""), "");
    }
  } else {
    // This platform has no application-path registry: the browsers' usual program names on
    // PATH stand in for it, the first one found per browser.
    struct Candidate {
      const char* name;
      std::vector<const char*> programs;
    };
    const Candidate kCandidates[] = {
        {"Chrome", {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}},
        {"Edge", {"microsoft-edge", "microsoft-edge-stable"}},
        {"Firefox", {"firefox", "firefox-esr"}},
    };
    std::string path_env = getenv("PATH").value_or("");
    for (const auto& c : kCandidates) {
      for (const char* program : c.programs) {
        std::string found = LookPath(program, path_env);
        if (found.empty()) continue;
        auto text = probe(found);
        add(c.name, text ? VersionFromOutput(*text) : std::string(), found);
        break;
      }
    }
  }
  if (!root_dir.empty()) {
    fs::path folder = fs::path(root_dir) / "browsers" / "chrome_for_testing";
    fs::path exe = folder / "chrome";
    std::error_code ec;
    if (fs::is_regular_file(exe, ec)) {
      add("ChromeForTesting", PropertiesVersion(folder / "version.properties"), exe.string());
    }
  }
  return out;
}

}  // namespace corvalt::client::devices
