#include "foundation/os/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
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

int ThreadsOfThisProcess() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The owner's thread takes over the watch: the subscription's own thread ends, signals reach
// the callback on the owner's thread, and the watch lasts until the owner's stop.
TEST(StopSignalsTest, TheOwnersThreadCanTakeOverTheWatch) {
  // A thread started and ended first, so that a helper thread a sanitizer's runtime starts with
  // the first thread of the process is there already when the threads are counted.
  std::thread([] {}).join();
  const int before = ThreadsOfThisProcess();
  std::stop_source stop;
  std::vector<std::pair<std::string, std::thread::id>> got;
  auto sub = StopSignals::Subscribe([&](std::string_view name) {
    got.emplace_back(name, std::this_thread::get_id());
    if (got.size() == 2) stop.request_stop();
  });
  ASSERT_TRUE(sub.has_value()) << sub.error().Message();
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
  std::thread sender([&] {
    // Once the subscription's thread has ended (this one is the only extra thread), nothing but
    // the owner's thread can deliver.
    for (int i = 0; i < 3000 && ThreadsOfThisProcess() != before + 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // another thread's end
    }
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGHUP);
  });
  (*sub)->WatchHere(stop.get_token());
  sender.join();
  // Both may be pending at once, and then the lower-numbered signal comes first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::thread::id>>{
                     {"hangup", std::this_thread::get_id()},
                     {"terminated", std::this_thread::get_id()}}));

  // A stop requested before the watch (here by a signal the subscription's thread may have
  // delivered already) ends it at once.
  sub->reset();
  std::stop_source stopped;
  int calls = 0;
  auto again = StopSignals::Subscribe([&](std::string_view) {
    ++calls;
    stopped.request_stop();
  });
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  ::raise(SIGINT);
  (*again)->WatchHere(stopped.get_token());
  EXPECT_EQ(calls, 1);
}

// A stop signal sent during held work waits for the work to look at it, and is gone once taken;
// without a look it acts as usual when the hold ends.
TEST(HeldStopSignalsTest, ASignalWaitsUntilTheWorkTakesIt) {
  std::string taken;
  std::thread([&] {
    HeldStopSignals held;
    EXPECT_FALSE(held.Pending());
    EXPECT_EQ(held.Take(), "");
    ::pthread_kill(::pthread_self(), SIGTERM);
    ::pthread_kill(::pthread_self(), SIGINT);
    EXPECT_TRUE(held.Pending());  // delivered to nobody yet: the test process still runs
    taken = std::string(held.Take());
    EXPECT_FALSE(held.Pending());
  }).join();
  EXPECT_EQ(taken, "interrupt");  // the lower signal number is taken first

  // The mask is the caller's again: a subscription on this thread receives the next one.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto sub = StopSignals::Subscribe([&](std::string_view name) {
    std::lock_guard lock(mu);
    got.emplace_back(name);
    cv.notify_all();
  });
  ASSERT_TRUE(sub.has_value()) << sub.error().Message();
  {
    HeldStopSignals held;
    ::pthread_kill(::pthread_self(), SIGHUP);
    EXPECT_TRUE(held.Pending());
  }  // not taken: delivered as usual
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !got.empty(); }));
  EXPECT_EQ(got, (std::vector<std::string>{"hangup"}));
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
