// Another machine's callers on a kernel without IPv6: run by testing/no_ipv6 under
// corvalt-no-ipv6, in a network namespace of its own (testing/e2e/local_callers/netns.sh). A
// server on every interface (IPv4 only here) serves a caller of another machine, behind a veth
// pair in a namespace of its own, and still refuses another user's caller on loopback.
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sched.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/local_callers/sockets.h"
#include "testing/support/eventually.h"
#include "testing/support/other_user.h"
#include "testing/support/run_program.h"

namespace corvalt::testing {
namespace {

// Runs `program` with `args` and says whether it succeeded; a failure is recorded.
bool Run(const std::string& program, std::vector<std::string> args) {
  auto run = RunProgram({.program = program,
                         .args = std::move(args),
                         .stdout_mode = os::Stdio::kPipe,
                         .stderr_mode = os::Stdio::kPipe});
  if (!run) {
    ADD_FAILURE() << program << ": " << run.error().Message();
    return false;
  }
  EXPECT_TRUE(run->status.Success()) << program << ": " << run->err;
  return run->status.Success();
}

// Another machine: a thread's network namespace of its own, linked to ours by a veth pair (cvm0
// here, 10.9.7.9; cvm1 there, 10.9.7.2). Programs run there through nsenter.
class OtherMachine {
 public:
  OtherMachine() {
    std::promise<pid_t> made;
    auto tid = made.get_future();
    holder_ = std::thread([&made, done = done_.get_future()] {
      if (::unshare(CLONE_NEWNET) != 0) {
        made.set_value(-1);
        return;
      }
      made.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      done.wait();
    });
    const pid_t there = tid.get();
    if (there <= 0) return;
    net_ = "--net=/proc/" + std::to_string(there) + "/ns/net";
    ready_ = Run("ip", {"link", "add", "cvm0", "type", "veth", "peer", "name", "cvm1", "netns",
                        std::to_string(there)}) &&
             Run("ip", {"addr", "add", "10.9.7.9/24", "dev", "cvm0"}) &&
             Run("ip", {"link", "set", "cvm0", "up"}) &&
             Run("nsenter", {net_, "ip", "addr", "add", "10.9.7.2/24", "dev", "cvm1"}) &&
             Run("nsenter", {net_, "ip", "link", "set", "cvm1", "up"});
  }
  ~OtherMachine() {
    if (::if_nametoindex("cvm0") != 0) Run("ip", {"link", "del", "cvm0"});
    done_.set_value();
    holder_.join();
  }
  bool ready() const { return ready_; }

  // The HTTP status of a GET of `url` from there (0: no answer).
  int Get(const std::string& url) {
    auto run = RunProgram({.program = "nsenter",
                           .args = {net_, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                    "--max-time", "30", url},
                           .stdout_mode = os::Stdio::kPipe,
                           .stderr_mode = os::Stdio::kPipe});
    if (!run) return 0;
    try {
      return std::stoi(run->out);
    } catch (...) {
      return 0;
    }
  }

 private:
  std::promise<void> done_;
  std::thread holder_;
  std::string net_;
  bool ready_ = false;
};

TEST(NoIPv6Callers, AnotherMachinesCallerIsServedAndAnotherUsersIsNot) {
  if (::if_nametoindex("cv0") == 0) {
    GTEST_SKIP() << "no veth links here (run under testing/e2e/local_callers/netns.sh as root), "
                    "so no other machine could be put behind one";
  }
  if (auto why = OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  OtherMachine other;
  ASSERT_TRUE(other.ready());
  local_callers::sockets::GatedServer server;
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(server.Port());

  EXPECT_EQ(other.Get("http://10.9.7.9:" + port + "/other-machine"), 204);
  auto local = CurlAsUser(kNobodyUid, {"http://127.0.0.1:" + port + "/other-user"});
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(local->status, 403) << local->body;
  EXPECT_EQ(local->body, "forbidden: caller runs as another user\n");
  EXPECT_EQ(server.Seen(), (std::set<std::string>{"/other-machine"}));
  server.Close();
}

}  // namespace
}  // namespace corvalt::testing
