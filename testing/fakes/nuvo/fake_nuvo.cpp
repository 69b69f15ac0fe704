// A stand-in for the nuvo browser agent, for tests of its supervisor. Started as the real one is
// ("--grpc", "--grpc-port", P), it records each start as one JSON line in
// "$FAKE_NUVO_DIR/starts.jsonl": {pid, argv, cwd, env} with the TMP, TEMP, TMPDIR, CV_ and FAKE_
// entries of its environment. It writes seven numbered lines ("fake nuvo <pid> line N") to
// standard output, then serves plain HTTP on 127.0.0.1 at $FAKE_NUVO_HTTP_PORT.
//
// "$FAKE_NUVO_DIR/mode", read at the start and at every request, tells what "/health" answers:
//   ok      200 (the default)
//   never   503, always
//   flaky   200 to the first request of this process, 503 to every later one
//   exit    (read at the start only) exits with status 3 before listening
// GET /exit ends the process with status 4. Every other path answers 404.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/json/nlohmann.h"
extern char** environ;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Dir() { return Env("FAKE_NUVO_DIR"); }

std::string Mode() {
  std::ifstream in(Dir() + "/mode");
  std::string mode;
  in >> mode;
  return mode.empty() ? "ok" : mode;
}

void RecordStart(int argc, char** argv) {
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string key = entry.substr(0, eq);
    if (key == "TMP" || key == "TEMP" || key == "TMPDIR" || key.rfind("CV_", 0) == 0 ||
        key.rfind("FAKE_", 0) == 0) {
      env[key] = entry.substr(eq + 1);
    }
  }
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  nlohmann::json rec = {{"pid", ::getpid()}, {"argv", args}, {"cwd", cwd}, {"env", env}};
  std::ofstream(Dir() + "/starts.jsonl", std::ios::app) << rec.dump() << "\n";
}

void Reply(int fd, int status, const std::string& body) {
  const char* text = status == 200 ? "OK" : status == 404 ? "Not Found" : "Service Unavailable";
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + text +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  for (size_t off = 0; off < out.size();) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (Dir().empty()) {
    std::fprintf(stderr, "fake nuvo: FAKE_NUVO_DIR is not set\n");
    return 2;
  }
  RecordStart(argc, argv);
  for (int i = 1; i <= 7; ++i) std::printf("fake nuvo %d line %d\n", ::getpid(), i);
  std::fflush(stdout);
  if (Mode() == "exit") {
    std::fprintf(stderr, "fake nuvo: told to exit at start\n");
    return 3;
  }

  const int port = std::atoi(Env("FAKE_NUVO_HTTP_PORT").c_str());
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port <= 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(ls, 16) != 0) {
    std::fprintf(stderr, "fake nuvo: cannot listen on port %d: %s\n", port, std::strerror(errno));
    return 5;
  }
  std::printf("fake nuvo %d listening on %d\n", ::getpid(), port);
  std::fflush(stdout);

  int health_requests = 0;
  for (;;) {
    const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::istringstream line(req.substr(0, req.find("\r\n")));
    std::string method, path;
    line >> method >> path;
    if (path == "/health") {
      ++health_requests;
      const std::string mode = Mode();
      const bool ok = mode == "ok" || (mode == "flaky" && health_requests == 1);
      Reply(c, ok ? 200 : 503, ok ? "ok" : "unhealthy");
    } else if (path == "/exit") {
      Reply(c, 200, "bye");
      ::close(c);
      return 4;
    } else {
      Reply(c, 404, "not found");
    }
    ::close(c);
  }
}
