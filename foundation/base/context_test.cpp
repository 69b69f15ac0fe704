#include "foundation/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvalt {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.Check().has_value());
}

TEST(ContextTest, CancelReachesChildrenNotParent) {
  auto parent = Context::Background().WithCancel();
  auto child = parent.ctx.WithValues({"r1", "o1", "tenant"});
  auto grandchild = child.WithCancel();
  std::atomic<int> fired = 0;
  auto cb = grandchild.ctx.OnCancel([&] { fired++; });

  grandchild.cancel();
  EXPECT_TRUE(grandchild.ctx.Done());
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(fired.load(), 1);

  auto other = child.WithCancel();
  parent.cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(other.ctx.Done());
  EXPECT_TRUE(other.ctx.Err()->Is(kErrCanceled));
  EXPECT_EQ(other.ctx.Values().request_id, "r1");
  EXPECT_EQ(other.ctx.Values().tenant_schema, "tenant");
}

TEST(ContextTest, DeadlineIsTheEarlierOne) {
  auto outer = Context::Background().WithTimeout(1h);
  auto inner = outer.ctx.WithTimeout(2h);
  EXPECT_EQ(inner.ctx.Deadline(), outer.ctx.Deadline());
  auto past = outer.ctx.WithDeadline(SteadyClock::now() - 1ms);
  EXPECT_TRUE(past.ctx.Done());
  EXPECT_TRUE(past.ctx.Err()->Is(kErrDeadlineExceeded));
  EXPECT_EQ(past.ctx.Remaining(), SteadyClock::duration::zero());
}

TEST(ContextTest, SleepIsInterruptedByCancel) {
  auto c = Context::Background().WithCancel();
  std::jthread canceller([&] { c.cancel(); });
  EXPECT_FALSE(c.ctx.SleepFor(1h));
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
  auto d = Context::Background().WithTimeout(1ms);
  EXPECT_FALSE(d.ctx.SleepFor(1h));
}

TEST(ContextTest, CallbackAfterCancelRunsAtOnce) {
  auto c = Context::Background().WithCancel();
  c.cancel();
  bool ran = false;
  auto cb = c.ctx.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace corvalt
