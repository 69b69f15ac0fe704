#include "corvalt-client/internal/lifecycle/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace corvalt::client::lifecycle {
namespace {

// A task that waits for its release does not hold up the ones started after it, and Wait
// answers within its context while it still runs.
TEST(TaskGroupTest, ATaskThatWaitsHoldsUpNoOther) {
  TaskGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  group.Go([released, &done] {
    released.wait();
    ++done;
  });
  std::promise<void> second;
  group.Go([&] {
    ++done;
    second.set_value();
  });
  second.get_future().wait();  // ran while the first still waits
  EXPECT_EQ(done.load(), 1);

  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(group.Wait(ended));
  EXPECT_GE(group.Running(), 1);

  release.set_value();
  EXPECT_TRUE(group.Wait(Context::Background()));
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(group.Running(), 0);
}

}  // namespace
}  // namespace corvalt::client::lifecycle
