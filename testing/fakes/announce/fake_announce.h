// Fake of corvalt-client's announce route ("/internal/executor/announce" on its TLS control
// server), for tests of execution agents that announce themselves. It runs in the test process on
// a loopback port with a throwaway CA, answers the way the client's route does (POST only, loopback
// callers only, a JSON body with a non-empty exec_uuid and a non-zero pid, 204), and records every
// request. Other modes stand for a starter that is gone (refused connections), broken (500) or
// stuck (never answers).
//
//   auto fake = fakes::FakeAnnounce::Start().value();
//   env.push_back("CV_STARTER_CALLBACK=" + fake->URL());
//   env.push_back("CV_STARTER_CA_FILE=" + fake->CAFile());
//   ... run the agent ...
//   ASSERT_TRUE(fake->WaitFor(1, std::chrono::seconds(60)));
//   auto got = fake->Received();
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::net {
class Server;
}
namespace corvalt::testing {
class TempDir;
}

namespace corvalt::fakes {

inline constexpr char kAnnouncePath[] = "/internal/executor/announce";

struct ReceivedAnnouncement {
  std::string method;
  std::string target;
  std::string content_type;
  std::string remote_addr;
  std::string body;
  nlohmann::json json;  // the parsed body; discarded (is_discarded()) when it is not JSON
  int status = 0;       // what the fake answered (0 while it hangs)
};

class FakeAnnounce {
 public:
  enum class Mode {
    kAccept,   // the client's answers (204 for a good announcement)
    kFail500,  // 500 "internal error" to everything
    kHang,     // never answers; the request stays open until the caller gives up
    kRefuse,   // URL() names a port that is bound but not listening: connections are refused
  };

  static Result<std::unique_ptr<FakeAnnounce>> Start();
  ~FakeAnnounce();
  FakeAnnounce(const FakeAnnounce&) = delete;
  FakeAnnounce& operator=(const FakeAnnounce&) = delete;

  // "https://localhost:<port>/internal/executor/announce" (in kRefuse mode the refusing port,
  // so set that mode before handing the URL out).
  std::string URL() const;
  int Port() const { return port_; }
  // The CA that signed the fake's certificate (for "localhost", 127.0.0.1 and ::1).
  const std::string& CAFile() const { return ca_file_; }

  void SetMode(Mode mode);

  // Every request so far, oldest first.
  std::vector<ReceivedAnnouncement> Received() const;
  // Waits until at least `n` requests have arrived; false when `limit` passed first.
  bool WaitFor(size_t n, std::chrono::milliseconds limit) const;

 private:
  FakeAnnounce() = default;
  struct Handler;

  std::unique_ptr<testing::TempDir> dir_;
  std::string ca_file_;
  int port_ = 0;
  // Held bound without listening for the whole life of the fake, so that no other program can
  // take the port and connections to it are refused rather than left waiting.
  int refusing_fd_ = -1;
  int refusing_port_ = 0;
  std::unique_ptr<net::Server> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_ = Mode::kAccept;
  std::vector<ReceivedAnnouncement> received_;
};

}  // namespace corvalt::fakes
