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

// Deadlines from time-outs of any size: held to kMaxWait from now and never past the clock's
// last time, so a huge one never wraps into the past (nor a negative one into the future).
TEST(ContextTest, DeadlineAfterNeverWraps) {
  const SteadyTime start{1h};
  const SteadyTime end = SteadyTime::max() - 1h;
  struct Case {
    const char* name;
    SteadyTime got;
    SteadyTime want;
  };
  const Case cases[] = {
      {"an hour", DeadlineAfter(start, 1h), start + 1h},
      {"the longest", DeadlineAfter(start, kMaxWait), start + kMaxWait},
      {"past the longest", DeadlineAfter(start, kMaxWait + 1ns), start + kMaxWait},
      {"the most nanoseconds", DeadlineAfter(start, Duration::max()), start + kMaxWait},
      {"the most minutes", DeadlineAfter(start, std::chrono::minutes::max()), start + kMaxWait},
      {"negative", DeadlineAfter(start, -30min), start},
      {"the fewest nanoseconds", DeadlineAfter(start, Duration::min()), start},
      {"near the clock's end", DeadlineAfter(end, 30min), end + 30min},
      {"past the clock's end", DeadlineAfter(end, 2h), SteadyTime::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The same through a context: a time-out of the most nanoseconds is a deadline far ahead, not
// one already passed, and one of the fewest is already passed.
TEST(ContextTest, HugeTimeoutsAreFarAheadNegativeOnesPassed) {
  const SteadyTime before = SteadyClock::now();
  auto far = Context::Background().WithTimeout(Duration::max());
  const SteadyTime after = SteadyClock::now();
  EXPECT_FALSE(far.ctx.Done());
  ASSERT_TRUE(far.ctx.Deadline());
  EXPECT_GE(*far.ctx.Deadline(), before + kMaxWait);
  EXPECT_LE(*far.ctx.Deadline(), after + kMaxWait);

  auto passed = Context::Background().WithTimeout(Duration::min());
  EXPECT_TRUE(passed.ctx.Done());
  EXPECT_EQ(passed.ctx.Remaining(), SteadyClock::duration::zero());

  // A sleep of the most nanoseconds ends at the context's deadline (already passed here), not
  // "in full" at once as one that wrapped into the past would.
  auto ended = Context::Background().WithDeadline(SteadyClock::now() - 1ms);
  EXPECT_FALSE(ended.ctx.SleepFor(Duration::max()));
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
