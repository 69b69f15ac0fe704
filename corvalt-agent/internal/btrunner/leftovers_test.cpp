// What a runner leaves outside its process group. The test process plays the agent: it is the
// subreaper of its descendants (its own binary, so no other test runs as one).
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "corvalt-agent/internal/btrunner/process.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "foundation/os/process.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/support/node_peers.h"

namespace corvalt::agent::btrunner {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBTRunner;
using testutil::Eventually;
using testutil::RecordOf;
using testutil::TestLog;

// No trace left: neither running nor a zombie waiting to be reaped.
bool Reaped(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

bool Running(int pid) { return !testutil::Gone(pid); }

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ready = corvalt::testing::NodePeersReady();
    ASSERT_TRUE(ready) << ready.error().Message();
    ASSERT_TRUE(os::BecomeSubreaper());
  }

  struct Runner {
    std::unique_ptr<FakeBTRunner> fake;
    std::unique_ptr<Process> proc;
    std::vector<int> detached;
  };
  void Start(Runner& r) {
    auto fake = FakeBTRunner::Prepare(R"({"detached": {"count": 2}})");
    ASSERT_TRUE(fake.has_value()) << fake.error().Message();
    r.fake = std::move(*fake);
    auto cfg = testutil::FakeConfig(*r.fake);
    cfg.ShutdownTimeout = 5s;
    auto p = Spawn(Context::Background(), log_.logger, cfg);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    r.proc = std::move(*p);
    // The runner that came up starts its detached programs once it listens, which may be after
    // it answered as ready; a start before it that found its port taken started none.
    const int runner = r.proc->PID();
    auto started = [&] { return RecordOf(*r.fake, "detached", runner); };
    ASSERT_TRUE(Eventually([&] { return !started().empty(); })) << "none of runner " << runner;
    r.detached = started()["detached"].get<std::vector<int>>();
    ASSERT_EQ(r.detached.size(), 2u);
    for (int pid : r.detached) ASSERT_TRUE(Running(pid)) << pid;
  }

  TestLog log_;
};

TEST_F(LeftoversTest, DetachedDescendantsEndWithTheLastRunnerAndOurOwnChildrenStay) {
  // A child of our own that runs through the whole test, such as a video encoder.
  auto own = os::Process::Start({.program = "sleep", .args = {"300"}});
  ASSERT_TRUE(own.has_value()) << own.error().Message();
  const int own_pid = (*own)->Pid();

  Runner first, second;
  ASSERT_NO_FATAL_FAILURE(Start(first));
  ASSERT_NO_FATAL_FAILURE(Start(second));

  // The detached programs are not in the runner's group: stopping the runner leaves them, and
  // while another runner is up they cannot be told from its own, so they stay.
  ASSERT_TRUE(first.proc->Stop());
  for (int pid : first.detached) EXPECT_TRUE(Running(pid)) << pid;
  EXPECT_EQ(log_.Count("Ending process left behind by BT Runner"), 0u);

  // The last runner stops: everything it and the first one left is ended and reaped by the
  // time Stop returns.
  ASSERT_TRUE(second.proc->Stop());
  for (const auto* r : {&first, &second}) {
    for (int pid : r->detached) EXPECT_TRUE(Reaped(pid)) << pid;
  }
  auto ended = log_.Entries("Ending process left behind by BT Runner");
  EXPECT_EQ(ended.size(), 4u);
  for (const auto& e : ended) EXPECT_EQ(e.value("image", ""), "sleep") << e.dump();

  // Our own child was neither signalled nor reaped from under its handle.
  EXPECT_TRUE(Running(own_pid));
  auto exited = (*own)->WaitExitedFor(0ms);
  ASSERT_TRUE(exited.has_value());
  EXPECT_FALSE(*exited);
  ASSERT_TRUE((*own)->Kill());
  auto status = (*own)->Wait();
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(status->String(), "signal: killed");
}

TEST_F(LeftoversTest, ARunnerKilledByItsOwnerTakesItsDetachedDescendantsToo) {
  Runner r;
  ASSERT_NO_FATAL_FAILURE(Start(r));
  r.proc.reset();  // the destructor kills the runner
  for (int pid : r.detached) EXPECT_TRUE(Reaped(pid)) << pid;
}

}  // namespace
}  // namespace corvalt::agent::btrunner
