#include "foundation/os/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace corvalt::os {
namespace {

TEST(StopSignalsTest, DeliversEachSignalByName) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto sub = StopSignals::Subscribe([&](std::string_view name) {
    std::lock_guard lock(mu);
    got.emplace_back(name);
    cv.notify_all();
  });
  ASSERT_TRUE(sub.has_value()) << sub.error().Message();

  // Only one subscription may own the signals at a time.
  EXPECT_FALSE(StopSignals::Subscribe([](std::string_view) {}).has_value());

  size_t want = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ::raise(sig);
    ++want;
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() == want; }));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"interrupt", "terminated", "hangup"}));

  sub->reset();
  // Once given back, a new subscription is possible.
  auto again = StopSignals::Subscribe([](std::string_view) {});
  EXPECT_TRUE(again.has_value());
}

TEST(IgnoreBrokenPipeTest, AWriteToAPipeWithoutReaderFailsWithEpipe) {
  ASSERT_TRUE(IgnoreBrokenPipe());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Without the call the signal would end this test program here.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace corvalt::os
