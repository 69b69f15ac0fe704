// The disconnect coordinator with timers the test fires by hand, and once with real timers.
#include "corvalt-client/internal/disconnect/disconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/support/captured_log.h"

namespace corvalt::client::disconnect {
namespace {

using namespace std::chrono_literals;

// Timers that fire when the test says so, on the test's thread.
struct ManualTimers {
  struct State {
    std::function<void()> fn;
    std::chrono::milliseconds after{0};
    bool canceled = false;
    bool fired = false;
  };
  class T final : public Timer {
   public:
    explicit T(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void Cancel() override { s_->canceled = true; }
    bool Finished() const override { return s_->canceled || s_->fired; }

   private:
    std::shared_ptr<State> s_;
  };
  std::vector<std::shared_ptr<State>> started;

  TimerFactory Factory() {
    return [this](std::chrono::milliseconds after, std::function<void()> fn) {
      auto s = std::make_shared<State>();
      s->fn = std::move(fn);
      s->after = after;
      started.push_back(s);
      return std::make_unique<T>(s);
    };
  }
  // Fires the n-th timer started (unless it was cancelled).
  void Fire(size_t n) {
    auto& s = started.at(n);
    if (s->canceled) return;
    s->fired = true;
    s->fn();
  }
};

class FakeWork final : public Stopper, public Closer {
 public:
  std::map<std::string, std::string> runs;      // udid -> execution
  std::map<std::string, std::string> sessions;  // udid -> session id
  std::vector<std::string> calls;

  std::string StopByDevice(const std::string& udid, const std::string& reason) override {
    calls.push_back("stop " + udid + " " + reason);
    auto it = runs.find(udid);
    if (it == runs.end()) return {};
    std::string id = it->second;
    runs.erase(it);
    return id;
  }
  std::string CloseByDevice(const std::string& udid) override {
    calls.push_back("close " + udid);
    auto it = sessions.find(udid);
    if (it == sessions.end()) return {};
    std::string id = it->second;
    sessions.erase(it);
    return id;
  }
};

devices::Device Dev(const std::string& udid) {
  devices::Device d;
  d.UniqueID = udid;
  return d;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  corvalt::testing::CapturedLog cap_;
  ManualTimers timers_;
  std::shared_ptr<FakeWork> work_ = std::make_shared<FakeWork>();
  Coordinator c_{work_, work_, cap_.logger, kGrace, timers_.Factory()};
};

TEST_F(CoordinatorTest, ADeviceBackWithinTheGraceKeepsItsWork) {
  work_->runs["dev"] = "77";
  work_->sessions["dev"] = "session-1";
  c_.OnRemoved(Dev("dev"));
  ASSERT_EQ(timers_.started.size(), 1u);
  EXPECT_EQ(timers_.started[0]->after, 5000ms);
  c_.OnAdded(Dev("dev"));
  timers_.Fire(0);  // too late: cancelled
  EXPECT_TRUE(work_->calls.empty());
  EXPECT_TRUE(c_.Pending().empty());
  auto lines = cap_.Entries("device reconnected within grace; teardown canceled");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["udid"], "dev");
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(cap_.Count("device disconnected teardown"), 0u);
}

TEST(CoordinatorTeardown, ADeviceGonePastTheGraceClosesItsSessionThenStopsItsRun) {
  struct Case {
    std::string name;
    std::string run;
    std::string session;
  };
  const Case cases[] = {
      {"run and session", "77", "session-1"},
      {"run only", "78", ""},
      {"session only", "", "session-2"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvalt::testing::CapturedLog cap;
    ManualTimers timers;
    auto work = std::make_shared<FakeWork>();
    Coordinator coord(work, work, cap.logger, kGrace, timers.Factory());
    if (!c.run.empty()) work->runs["dev"] = c.run;
    if (!c.session.empty()) work->sessions["dev"] = c.session;
    coord.OnRemoved(Dev("dev"));
    ASSERT_EQ(timers.started.size(), 1u);
    timers.Fire(0);
    EXPECT_EQ(work->calls, (std::vector<std::string>{
                               "close dev", "stop dev Device disconnected during execution."}));
    auto lines = cap.Entries("device disconnected teardown");
    if (c.run.empty() && c.session.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "info");
    EXPECT_EQ(lines[0]["udid"], "dev");
    EXPECT_EQ(lines[0]["closed_session"], c.session);
    EXPECT_EQ(lines[0]["stopped_exec"], c.run);
    EXPECT_TRUE(coord.Pending().empty());
  }
}

TEST_F(CoordinatorTest, ASecondRemovalKeepsTheRunningTimerAndALaterOneStartsAfresh) {
  work_->runs["dev"] = "77";
  c_.OnRemoved(Dev("dev"));
  c_.OnRemoved(Dev("dev"));  // not restarted
  EXPECT_EQ(timers_.started.size(), 1u);
  c_.OnAdded(Dev("dev"));
  c_.OnRemoved(Dev("dev"));  // removed, back, removed again: a fresh timer
  ASSERT_EQ(timers_.started.size(), 2u);
  EXPECT_TRUE(timers_.started[0]->canceled);
  timers_.Fire(1);
  EXPECT_EQ(work_->calls.size(), 2u);
  EXPECT_EQ(cap_.Count("device disconnected teardown"), 1u);
  // An added device that was never pending changes nothing.
  c_.OnAdded(Dev("other"));
  EXPECT_EQ(cap_.Count("device reconnected within grace; teardown canceled"), 1u);
}

TEST_F(CoordinatorTest, TheOrderlyStopCancelsWhatIsPending) {
  work_->runs["dev"] = "77";
  c_.OnRemoved(Dev("dev"));
  c_.CancelAll();
  EXPECT_TRUE(timers_.started[0]->canceled);
  c_.OnRemoved(Dev("other"));  // after the stop nothing starts
  EXPECT_EQ(timers_.started.size(), 1u);
  EXPECT_TRUE(work_->calls.empty());
}

TEST(CoordinatorThreadTimers, TimersRunOnTheirOwnTaskAndCancelledOnesDoNot) {
  corvalt::testing::CapturedLog cap;
  auto work = std::make_shared<FakeWork>();
  work->runs["gone"] = "1";
  work->runs["back"] = "2";
  std::atomic<int> torn{0};
  class Counting final : public Stopper {
   public:
    Counting(std::shared_ptr<FakeWork> w, std::atomic<int>& n) : w_(std::move(w)), n_(n) {}
    std::string StopByDevice(const std::string& udid, const std::string& reason) override {
      ++n_;
      return w_->StopByDevice(udid, reason);
    }

   private:
    std::shared_ptr<FakeWork> w_;
    std::atomic<int>& n_;
  };
  Coordinator c(std::make_shared<Counting>(work, torn), nullptr, cap.logger, 20ms);
  c.OnRemoved(Dev("back"));
  c.OnAdded(Dev("back"));
  c.OnRemoved(Dev("gone"));
  for (int i = 0; i < 500 && torn.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  c.CancelAll();  // waits for the teardown under way
  EXPECT_EQ(torn.load(), 1);
  EXPECT_EQ(work->runs.count("back"), 1u);
  EXPECT_EQ(work->runs.count("gone"), 0u);
}

}  // namespace
}  // namespace corvalt::client::disconnect
