/*
 * Checks the order of pauses a Backoff hands out and how SleepWait ends early, without waiting in
 * real time. Take draws a run of pauses, and the table test compares whole sequences, so a wrong
 * step in the middle fails as surely as a wrong ceiling.
 */
#include "foundation/base/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvalt {
namespace {

using namespace std::chrono_literals;
using D = std::chrono::nanoseconds;

std::vector<D> Take(Backoff& b, int n) {
  std::vector<D> out;
  for (int i = 0; i < n; ++i) out.push_back(b.Next());
  return out;
}

TEST(BackoffTest, DoublesUpToItsCeiling) {
  struct Case {
    const char* name;
    D first, max;
    std::vector<D> want;
  };
  // In the last case the first pause is 2^62 ns. Doubling it gives 2^63, one more than the count
  // can hold, yet the sequence must stay at the ceiling.
  const Case cases[] = {
      {"reaches the ceiling exactly", 1s, 8s, {1s, 2s, 4s, 8s, 8s}},
      {"doubling past the ceiling stops at it", 500ms, 15s, {500ms, 1s, 2s, 4s, 8s, 15s, 15s}},
      {"a first pause above the ceiling is taken once", 10s, 5s, {10s, 5s, 5s}},
      {"a huge ceiling does not overflow", D::max() / 2 + D(1), D::max(),
       {D::max() / 2 + D(1), D::max(), D::max()}},
  };
  for (const auto& c : cases) {
    Backoff b(c.first, c.max);
    EXPECT_EQ(Take(b, static_cast<int>(c.want.size())), c.want) << c.name;
  }
}

TEST(BackoffTest, StartsOverAfterALongLifeOrAReset) {
  Backoff b(1s, 30s, 60s);
  Take(b, 3);
  // Three pauses (1s, 2s, 4s) have been taken, so 8s is due. 59s is below the 60s threshold and
  // keeps it, while exactly 60s starts over.
  b.Lived(59s);
  EXPECT_EQ(b.Peek(), 8s) << "a short life keeps the pause growing";
  b.Lived(60s);
  EXPECT_EQ(b.Next(), 1s);
  EXPECT_EQ(b.Next(), 2s);
  b.Reset();
  EXPECT_EQ(b.Next(), 1s);

  Backoff never(1s, 30s);
  Take(never, 2);
  never.Lived(D::max());
  EXPECT_EQ(never.Next(), 4s) << "without reset_after no life starts over";
}

TEST(WaitTest, SleepWaitEndsWithItsContext) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(SleepWait(ctx, 1h));
  EXPECT_TRUE(SleepWait(Context::Background(), 0s));
}

}  // namespace
}  // namespace corvalt
