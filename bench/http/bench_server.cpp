// A trivial handler on our HTTP server, for load tools: answers every request with a fixed
// 12-byte body. Prints "port=<n>" once listening and serves until interrupted or terminated.
//   corvalt_http_bench_server [--port N] [--io-threads N]
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "foundation/net/server.h"
#include "foundation/os/signals.h"

int main(int argc, char** argv) {
  using namespace corvalt;
  net::ServerOptions opts;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--port") {
      opts.port = value;
    } else if (flag == "--io-threads") {
      opts.io_threads = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  opts.handler = net::MakeHandler([](net::Request&, net::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("hello world\n");
  });
  // Subscribed before the server's threads start, so they inherit the signal setup.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  auto signals = os::StopSignals::Subscribe([&](std::string_view) {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  });
  if (!signals) {
    std::fprintf(stderr, "%s\n", signals.error().Message().c_str());
    return 1;
  }
  net::Server server(std::move(opts));
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("port=%d\n", server.Port());
  std::fflush(stdout);

  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stop; });
  lock.unlock();
  (void)server.Shutdown(std::chrono::seconds(5));
  return 0;
}
