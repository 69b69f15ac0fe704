/*
 * Exercises the signals, the start-up progress tracker and the background task on objects made
 * inside each test. What the tests share is the process-wide count of tasks past their stop, so a
 * test that raises it has to release and join its task before it ends. Tasks that ignore their
 * stop are held by a promise, which must be fulfilled before the task's destructor runs, because
 * that destructor joins without a limit.
 */
#include "corvalt-client/internal/lifecycle/lifecycle.h"

#include <future>

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "corvalt-client/internal/lifecycle/progress.h"

namespace corvalt::client::lifecycle {
namespace {

using namespace std::chrono_literals;

TEST(TriggerTest, FiresBeforeTheConsumerWakesCoalesceIntoOne) {
  Trigger t;
  t.Fire();
  t.Fire();
  auto ctx = Context::Background();
  // A zero timeout polls: the first call takes the one signal both fires left, the second finds
  // the slot empty.
  EXPECT_EQ(t.WaitFor(ctx, 0ms), Trigger::WaitResult::kFired);
  EXPECT_EQ(t.WaitFor(ctx, 0ms), Trigger::WaitResult::kTimeout);
}

TEST(TriggerTest, FireWithoutConsumerNeverWaits) {
  Trigger t;
  for (int i = 0; i < 1000; ++i) t.Fire();
  EXPECT_TRUE(t.TryTake());
  EXPECT_FALSE(t.TryTake());
}

TEST(TriggerTest, WaitWakesOnFireFromAnotherThreadAndEndsWithTheContext) {
  Trigger t;
  // The order of the two threads does not matter: a signal fired before the wait begins stays in
  // the slot.
  std::jthread firer([&] { t.Fire(); });
  EXPECT_TRUE(t.Wait(Context::Background()));

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE(t.Wait(ctx));
  // The context is already cancelled, so the hour is not waited out, and the answer must tell this
  // from a timeout.
  EXPECT_EQ(t.WaitFor(ctx, 1h), Trigger::WaitResult::kDone);
}

TEST(TriggerTest, AContextDeadlineBeforeTheTimeoutEndsTheWaitAsDone) {
  Trigger t;
  // A deadline in the past is earlier than now plus one hour, so it becomes the end of the wait.
  auto [ctx, cancel] = Context::Background().WithDeadline(SteadyClock::now() - 1s);
  EXPECT_EQ(t.WaitFor(ctx, 1h), Trigger::WaitResult::kDone);
  EXPECT_FALSE(t.Wait(ctx));
  cancel();
}

TEST(TerminationTest, MarkAndUnmark) {
  Termination term;
  EXPECT_FALSE(term.Marked());
  term.Mark();
  // Marking twice and unmarking once leaves the mark off: it is a flag, not a count.
  term.Mark();
  EXPECT_TRUE(term.Marked());
  term.Unmark();
  EXPECT_FALSE(term.Marked());
}

TEST(SkiffReleaseTest, EmptyUntilSetAndReplacedWhole) {
  SkiffRelease skiff;
  EXPECT_EQ(skiff.LatestVersion(), "");
  EXPECT_FALSE(skiff.ForceUpgrade());
  // The free functions accept a null holder and read it like one without a report.
  EXPECT_EQ(LatestVersion(nullptr), "");
  EXPECT_FALSE(ForceUpgrade(nullptr));
  skiff.Set("2.4.0", true);
  EXPECT_EQ(skiff.LatestVersion(), "2.4.0");
  EXPECT_TRUE(skiff.ForceUpgrade());
  // The force flag goes back to false with the new version, since nothing of the earlier record is
  // carried over.
  skiff.Set("2.5.0", false);
  EXPECT_EQ(LatestVersion(&skiff), "2.5.0");
  EXPECT_FALSE(ForceUpgrade(&skiff));
}

TEST(TrackerTest, FreshTrackerHasFourPendingTasksAndNullErrorLists) {
  Tracker tracker;
  // Compares the whole text, so the order of tasks and fields counts, and lists without errors
  // must be null, not [].
  EXPECT_EQ(
      tracker.Snapshot().ToJson(),
      R"({"tasks":[)"
      R"({"name":"browserScan","label":"Scanning for browsers","state":"pending"},)"
      R"({"name":"androidDeviceScan","label":"Scanning for Android devices","state":"pending"},)"
      R"({"name":"iosDeviceScan","label":"Scanning for iOS devices","state":"pending"},)"
      R"({"name":"gRPCStartup","label":"Opening debugger port","state":"pending"}],)"
      R"("initErrors":null,"deviceErrors":null,"done":false})");
}

TEST(TrackerTest, UnknownTaskNamesChangeNothing) {
  Tracker tracker;
  // Close to the real names androidDeviceScan and iosDeviceScan, but equal to none of the four.
  tracker.SetState("deviceScan", kCompleted);
  tracker.SetState("", kCompleted);
  auto snap = tracker.Snapshot();
  ASSERT_EQ(snap.tasks.size(), 4u);
  for (const auto& t : snap.tasks) EXPECT_EQ(t.state, kPending) << t.name;
}

TEST(TrackerTest, DoneNeedsEveryTaskSettledAndNoStartupError) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, std::string_view>> states;
    bool init_error;
    bool device_error;
    bool done;
  };
  // A task a case leaves out stays pending: the first case never sets kBrowserScan, so it is not
  // done. Skipped counts as settled like completed. The last two cases settle all tasks and differ
  // in the kind of error: a start-up error holds done back, a device error does not.
  const Case cases[] = {
      {"start-up road only",
       {{kAndroidDeviceScan, kSkipped}, {kIOSDeviceScan, kSkipped}, {kGRPCStartup, kCompleted}},
       false,
       false,
       false},
      {"all settled",
       {{kBrowserScan, kCompleted},
        {kAndroidDeviceScan, kSkipped},
        {kIOSDeviceScan, kSkipped},
        {kGRPCStartup, kCompleted}},
       false,
       false,
       true},
      {"scan in progress",
       {{kBrowserScan, kCompleted},
        {kAndroidDeviceScan, kInProgress},
        {kIOSDeviceScan, kSkipped},
        {kGRPCStartup, kCompleted}},
       false,
       false,
       false},
      {"start-up error",
       {{kBrowserScan, kCompleted},
        {kAndroidDeviceScan, kSkipped},
        {kIOSDeviceScan, kSkipped},
        {kGRPCStartup, kCompleted}},
       true,
       false,
       false},
      {"device error only",
       {{kBrowserScan, kCompleted},
        {kAndroidDeviceScan, kCompleted},
        {kIOSDeviceScan, kCompleted},
        {kGRPCStartup, kCompleted}},
       false,
       true,
       true},
  };
  for (const auto& c : cases) {
    Tracker tracker;
    for (auto [task, state] : c.states) tracker.SetState(task, state);
    if (c.init_error) tracker.AddInitError("ports", "starter port busy");
    if (c.device_error) tracker.AddDeviceError("emulator-5554", "unauthorized");
    auto snap = tracker.Snapshot();
    EXPECT_EQ(snap.done, c.done) << c.name;
  }
}

TEST(TrackerTest, ErrorListsAreWrittenWhenPresent) {
  Tracker tracker;
  tracker.AddInitError("ports", "starter <busy>");
  tracker.AddDeviceError("emulator-5554", "unauthorized");
  std::string text = tracker.Snapshot().ToJson();
  EXPECT_NE(text.find(R"("initErrors":[{"key":"ports","message":"starter \u003cbusy\u003e"}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("deviceErrors":[{"device":"emulator-5554","code":"unauthorized",)"
                      R"("message":"","troubleshootUrl":""}])"),
            std::string::npos)
      << text;
}

// A stop joins a task that ended by its deadline; one that ignores the stop is left to end on
// its own and counted, so the process can end without waiting for it.
TEST(BackgroundTaskTest, AStopJoinsAnEndedTaskAndCountsOneStillRunning) {
  {
    BackgroundTask task;
    // The sleep of a day ends early when Stop cancels the run's context, so Stop, given no
    // deadline, can wait for the end.
    task.Start(Context::Background(),
               [](const Context& ctx) { ctx.SleepFor(std::chrono::hours(24)); });
    task.Stop(Context::Background());
    EXPECT_FALSE(task.Running());
    EXPECT_EQ(TasksPastTheirStop(), 0);
  }
  std::promise<void> release;
  // A shared future can be copied, which the std::function holding the lambda requires; a plain
  // future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  {
    BackgroundTask task;
    task.Start(Context::Background(), [released](const Context&) { released.wait(); });
    auto [expired, cancel] = Context::Background().WithCancel();
    cancel();  // a stop whose deadline has passed
    task.Stop(expired);
    EXPECT_TRUE(task.Running());
    EXPECT_EQ(TasksPastTheirStop(), 1);
    task.Stop(expired);  // counted once
    EXPECT_EQ(TasksPastTheirStop(), 1);
    // Has to come before the closing brace, where the destructor waits for the task. The task's
    // thread lowers the count before it ends, so the count is 0 once the join is over.
    release.set_value();
  }  // joins
  EXPECT_EQ(TasksPastTheirStop(), 0);
}

// A run started while the previous one is still on its way out (its function returned, its
// thread not yet ended) is running, whatever that thread does as it ends; and a stop with a
// deadline waits for it no longer than that. Each round starts a run that ends at once and,
// straight after, one that goes on until released.
TEST(BackgroundTaskTest, ARunStartedAsThePreviousOneEndsCountsAsRunning) {
  // Whether the first run is still ending when the second starts depends on thread timing, so the
  // pair is repeated.
  constexpr int kRounds = 100;
  int not_running = 0;
  for (int round = 0; round < kRounds; ++round) {
    BackgroundTask task;
    task.Start(Context::Background(), [](const Context&) {});
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Start joins the first thread before it clears done_. In the reverse order, that thread could
    // set done_ to true after the clearing, and the new run would read as ended.
    task.Start(Context::Background(), [&entered, released](const Context&) {
      entered.set_value();
      released.wait();  // ignores its stop
    });
    // From here the second function is known to be inside its wait, so Running has just one right
    // answer.
    entered.get_future().wait();
    // Counted and checked after the loop: an assertion that left the test here would run the
    // destructor on a task not yet released, which would never return.
    if (!task.Running()) ++not_running;
    // Stop runs on another thread so that one that overstays its 1 ms deadline shows as a missed
    // 20 s limit instead of blocking the test.
    auto stopped = std::async(std::launch::async, [&] {
      auto [ctx, cancel] = Context::Background().WithTimeout(1ms);
      task.Stop(ctx);
      cancel();
    });
    const bool bounded = stopped.wait_for(20s) == std::future_status::ready;
    // Released before get(), so that even a Stop that waited for the task can return and the round
    // can report its failure.
    release.set_value();
    stopped.get();
    ASSERT_TRUE(bounded) << "round " << round;
  }
  EXPECT_EQ(not_running, 0);
}

}  // namespace
}  // namespace corvalt::client::lifecycle
