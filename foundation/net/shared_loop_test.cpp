// Servers on one shared loop: they serve side by side on its one thread, a handler that holds the
// thread does not stall the others, one server closes without the others, and a server is gone
// only once nothing of it is left on the loop.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/net/client.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/host.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace corvalt::net::shared_loop_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;

// Threads of this process, and their names.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class SharedLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = testing::GenerateTestCerts();
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = std::make_unique<testing::TestCerts>(std::move(*certs));
    auto files = certs_->WriteFiles(dir_.string());
    ASSERT_TRUE(files) << files.error().Message();
    client_ = std::make_unique<Client>(ClientOptions{.timeout = kBound, .ca_file = files->ca});
  }

  // A started server on the shared loop, on `port` (0: one the system chooses).
  std::unique_ptr<Server> Serve(HandlerFunc fn, bool tls = false, int port = 0) {
    ServerOptions opts;
    opts.handler = MakeHandler(std::move(fn));
    if (tls) opts.tls = certs_->ServerConfig();
    opts.loop = loop_;
    opts.port = port;
    auto server = std::make_unique<Server>(std::move(opts));
    auto st = server->Start();
    EXPECT_TRUE(st) << st.error().Message();
    return server;
  }

  static HandlerFunc Answer(std::string text) {
    return [text](Request&, ResponseWriter& w) { (void)w.Write(text); };
  }

  // The body of a GET, or the error.
  std::string Get(const Server& server, bool tls = false, std::string_view path = "/") {
    auto resp = client_->DoBuffered(
        Context::Background(),
        {.url = fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", server.Port(), path)},
        1000);
    return resp ? resp->body : "error: " + resp.error().Message();
  }

  std::shared_ptr<ServerLoop> loop_ = ServerLoop::New(1, "shared-test");
  std::unique_ptr<testing::TestCerts> certs_;
  corvalt::testing::TempDir dir_{"corvalt-shared-loop"};
  std::unique_ptr<Client> client_;
};

TEST_F(SharedLoopTest, ServersOnOneLoopServeWithoutThreadsOfTheirOwn) {
  auto plain = Serve(Answer("plain"));
  ASSERT_EQ(Get(*plain), "plain");
  // The loop's runner carries the loop's name, and so do the threads it starts (its monitor,
  // while handlers run; a runner it hands the loop to when the machine is slow): the loop's
  // threads are told apart by name, not counted.
  auto names = ThreadNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "shared-test"), names.end());
  auto others = [](const std::vector<std::string>& all) {
    return std::count_if(all.begin(), all.end(),
                         [](const std::string& n) { return n.rfind("shared-test", 0) != 0; });
  };

  const auto before = others(names);
  auto tls = Serve(Answer("tls"), /*tls=*/true);
  auto third = Serve(Answer("third"));
  EXPECT_EQ(Get(*tls, /*tls=*/true), "tls");
  EXPECT_EQ(Get(*third), "third");
  EXPECT_EQ(Get(*plain), "plain");
  auto after = ThreadNames();
  EXPECT_LE(others(after), before)
      << "servers on a shared loop started threads: " << fmt::format("{}", fmt::join(after, ", "));
}

TEST_F(SharedLoopTest, ClosingOneServerLeavesTheOthersAndTheLoopServing) {
  // The closed server's port is dialled for a refusal, so it is one that no other test's
  // listener gets meanwhile, as the next port-0 listener of the machine could.
  const int a_port = corvalt::testing::UnusedFixedPort();
  ASSERT_NE(a_port, 0);
  auto a = Serve(Answer("a"), /*tls=*/false, a_port);
  auto b = Serve(Answer("b"));
  ASSERT_EQ(Get(*a), "a");
  ASSERT_EQ(Get(*b), "b");  // b's connection stays open in the client's cache

  ASSERT_EQ(a->Port(), a_port);
  ASSERT_TRUE(a->Shutdown(kBound));
  a.reset();
  EXPECT_EQ(Get(*b), "b");
  auto refused = client_->DoBuffered(Context::Background(),
                                     {.url = fmt::format("http://127.0.0.1:{}/", a_port)}, 1000);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrConnectionRefused)) << refused.error().Message();

  // A server started later runs on the same loop.
  auto c = Serve(Answer("c"));
  EXPECT_EQ(Get(*c), "c");
  b->Close();
  EXPECT_EQ(Get(*c), "c");
}

TEST_F(SharedLoopTest, AServerClosesWhenTheLoopLetGoOfAConnectionDuringTheClose) {
  // A close stops every connection, and past its deadline cancels the requests and forces the
  // connections still there. A connection the loop closed and let go of in between is then held
  // by the close alone, and its end releases its hold on the server: the close must not hold the
  // server's lock at that moment. The cancellation of a request still running stretches that gap
  // here until the loop is done with the idle connection: a round trip to another server on the
  // loop comes after the stop the close posted to that connection.
  auto other = Serve(Answer("other"));
  Gate entered, gap_done;
  std::string gap_body;
  auto server = Serve([&](Request& req, ResponseWriter& w) {
    if (req.path != "/hold") {
      (void)w.Write("idle");
      return;
    }
    // Runs on the closing thread, between the stop and the forced close.
    auto on_cancel = req.ctx.OnCancel([&] {
      gap_body = Get(*other);
      gap_done.Open();
    });
    entered.Open();
    gap_done.Wait();  // the handler (and its callback) stays until the callback has run
  });
  std::thread caller([&] { (void)Get(*server, false, "/hold"); });
  ASSERT_TRUE(entered.Wait());
  // A second connection (the first is busy), left idle in the client's cache.
  ASSERT_EQ(Get(*server), "idle");

  Gate closed;
  std::thread closer([&] {
    server.reset();
    closed.Open();
  });
  if (!closed.Wait()) {
    // The closing thread is stuck for good: nothing of this test can be cleaned up.
    std::fprintf(stderr, "the server's close deadlocked\n");
    std::abort();
  }
  closer.join();
  caller.join();
  EXPECT_EQ(gap_body, "other");
  EXPECT_EQ(Get(*other), "other");
}

TEST_F(SharedLoopTest, AHandlerHoldingTheLoopThreadDoesNotStallTheOtherServers) {
  // The blocked handler runs on the loop's only thread (its request had no body to wait for):
  // the monitor gives the loop to another thread, and the other server answers meanwhile.
  Gate entered, release;
  auto slow = Serve([&](Request&, ResponseWriter& w) {
    entered.Open();
    release.Wait();
    (void)w.Write("slow");
  });
  auto quick = Serve(Answer("quick"));
  std::string slow_body;
  std::thread caller([&] { slow_body = Get(*slow); });
  ASSERT_TRUE(entered.Wait());
  EXPECT_EQ(Get(*quick), "quick");
  release.Open();
  caller.join();
  EXPECT_EQ(slow_body, "slow");
}

TEST_F(SharedLoopTest, AServerIsGoneOnlyAfterItsHandlerThatIgnoredTheStop) {
  // A handler that outlives the server's close (it notices the cancellation and goes on): the
  // server's destruction waits for it, while the loop serves the other server.
  Gate entered, release;
  std::atomic<bool> returned{false};
  auto stubborn = Serve([&](Request& req, ResponseWriter&) {
    entered.Open();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, req.ctx.StopToken(), kBound, [] { return false; });
    EXPECT_TRUE(req.ctx.Done()) << "the close cancels the request";
    lock.unlock();
    release.Wait();
    returned = true;
  });
  auto other = Serve(Answer("other"));
  std::thread caller([&] { (void)Get(*stubborn); });
  ASSERT_TRUE(entered.Wait());

  std::atomic<bool> gone{false};
  bool returned_when_gone = false;
  std::thread closer([&] {
    stubborn.reset();
    returned_when_gone = returned.load();
    gone = true;
  });
  EXPECT_EQ(Get(*other), "other");
  release.Open();
  closer.join();
  caller.join();
  EXPECT_TRUE(gone);
  EXPECT_TRUE(returned_when_gone) << "the server was destroyed under its running handler";
  EXPECT_EQ(Get(*other), "other");
}

}  // namespace
}  // namespace corvalt::net::shared_loop_test
