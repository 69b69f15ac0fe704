// A stand-in for corvalt-agent in executor mode, for tests of the client's launch: it records what
// it was started with (arguments, environment, working folder, payload, open descriptors, start
// time) as "<CV_EXEC_UUID>.<pid>.json" (a session's child: "<CV_SESSION_ID>.<pid>.json") in
// FAKE_AGENT_DUMP_DIR, then behaves as the payload's member "fakeAgent" tells it:
//
//   {"output": ["text", ...],      written to standard output as given (colour sequences too)
//    "stderr": ["text", ...],      written to standard error
//    "waitForInterrupt": true,     block until SIGINT (or SIGTERM) arrives
//    "onInterrupt": "exit0" | "exit1" | "ignore",   what SIGINT does (default exit0)
//    "announce": {"grpc_port": 1}, posted with its CV_EXEC_UUID and pid to CV_STARTER_CALLBACK
//                                  (curl, trusting CV_STARTER_CA_FILE) before anything else;
//                                  "announce exit <status>" goes to standard error
//    "exit": 3}                    the exit status otherwise (default 0)
//
// The record is written after the signal handlers are in place, so a test that has seen it may
// interrupt the fake at once.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/nlohmann.h"
extern char** environ;

namespace {

std::atomic<int> g_signal{0};

void OnSignal(int sig) { g_signal = sig; }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

nlohmann::json OpenDescriptors() {
  nlohmann::json fds = nlohmann::json::object();
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || std::stoi(name) == own) continue;
    char target[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    fds[name] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
  }
  ::closedir(d);
  return fds;
}

void WriteOut(FILE* f, const nlohmann::json& lines) {
  if (!lines.is_array()) return;
  for (const auto& l : lines) {
    if (!l.is_string()) continue;
    const std::string s = l.get<std::string>();
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
  }
}

// Posts the announcement as the execution agent does, through curl (no shell); its exit status.
int Announce(const nlohmann::json& fields) {
  nlohmann::json body = {{"exec_uuid", Env("CV_EXEC_UUID")}, {"pid", ::getpid()}};
  for (const auto& [k, v] : fields.items()) body[k] = v;
  std::vector<std::string> args = {"curl",
                                   "-sS",
                                   "--fail",
                                   "-o",
                                   "/dev/null",
                                   "-X",
                                   "POST",
                                   "-H",
                                   "Content-Type: application/json",
                                   "--data-binary",
                                   body.dump()};
  if (!Env("CV_STARTER_CA_FILE").empty()) {
    args.push_back("--cacert");
    args.push_back(Env("CV_STARTER_CA_FILE"));
  }
  args.push_back(Env("CV_STARTER_CALLBACK"));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::system_clock::now().time_since_epoch();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const std::string payload_path = Env("CV_PAYLOAD_PATH");
  const std::string payload = ReadAll(payload_path);
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  nlohmann::json script = parsed.is_object() && parsed.contains("fakeAgent")
                              ? parsed["fakeAgent"]
                              : nlohmann::json::object();

  nlohmann::json record;
  record["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["env"] = nlohmann::json::array();
  for (char** e = environ; *e != nullptr; ++e) record["env"].push_back(*e);
  char cwd[4096];
  record["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  record["payloadPath"] = payload_path;
  record["payload"] = payload;
  record["fds"] = OpenDescriptors();
  record["pid"] = ::getpid();
  record["startNs"] = std::chrono::duration_cast<std::chrono::nanoseconds>(started).count();
  const std::string dir = Env("FAKE_AGENT_DUMP_DIR");
  if (!dir.empty()) {
    const std::string id = Env("CV_EXEC_UUID").empty() ? Env("CV_SESSION_ID") : Env("CV_EXEC_UUID");
    const std::string name = dir + "/" + id + "." + std::to_string(::getpid()) + ".json";
    { std::ofstream(name + ".tmp") << record.dump(); }
    std::rename((name + ".tmp").c_str(), name.c_str());
  }

  if (script.contains("announce")) {
    std::fprintf(stderr, "announce exit %d\n", Announce(script["announce"]));
    std::fflush(stderr);
  }
  WriteOut(stdout, script.value("output", nlohmann::json::array()));
  WriteOut(stderr, script.value("stderr", nlohmann::json::array()));

  if (script.value("waitForInterrupt", false)) {
    const std::string on = script.value("onInterrupt", "exit0");
    for (;;) {
      if (g_signal != 0) {
        if (on == "exit0") return 0;
        if (on == "exit1") return 1;
        g_signal = 0;  // ignored
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return script.value("exit", 0);
}
