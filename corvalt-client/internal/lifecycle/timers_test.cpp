#include "corvalt-client/internal/lifecycle/timers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace corvalt::client::lifecycle {
namespace {

using namespace std::chrono_literals;

TEST(TimersTest, RunsInDueOrderAndDropsCancelledOnes) {
  Timers timers;
  std::mutex mu;
  std::vector<int> ran;
  std::promise<void> last;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      ran.push_back(n);
    };
  };
  timers.After(30ms, record(3));
  auto dropped = timers.After(10ms, record(99));
  timers.After(0ms, record(1));
  timers.After(0ms, record(2));  // same time: in the order they were set
  timers.After(50ms, [&] { last.set_value(); });
  EXPECT_TRUE(timers.Cancel(dropped));
  EXPECT_FALSE(timers.Cancel(dropped));
  ASSERT_EQ(last.get_future().wait_for(20s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_THAT(ran, ::testing::ElementsAre(1, 2, 3));
}

TEST(TimersTest, ACallbackMaySetTheNextOne) {
  Timers timers;
  std::promise<int> done;
  int count = 0;
  std::function<void()> step = [&] {
    if (++count == 5) {
      done.set_value(count);
      return;
    }
    timers.After(1ms, step);
  };
  timers.After(1ms, step);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), 5);
}

}  // namespace
}  // namespace corvalt::client::lifecycle
