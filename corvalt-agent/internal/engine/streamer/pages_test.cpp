#include "corvalt-agent/internal/engine/streamer/pages.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvalt::agent::streamer {
namespace {

// Storage in memory: every PUT in arrival order; a gate that holds PUTs back; scripted failures.
class MemorySink final : public PageSink {
 public:
  Status Put(const Context&, int64_t result_id, int page, const std::string& json) override {
    std::unique_lock lock(mu_);
    puts_.push_back({page, json});
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
    if (failures_ > 0) {
      --failures_;
      return Fail(Error::New("PUT to S3 for page: status 500"));
    }
    stored_[{result_id, page}] = json;
    return Ok();
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void FailNext(int n) {
    std::lock_guard lock(mu_);
    failures_ = n;
  }
  // Waits until `n` PUTs have arrived.
  void AwaitPuts(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return puts_.size() >= n; });
  }
  // Waits until a PUT of `text` has arrived.
  void AwaitPut(const std::string& text) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return std::any_of(puts_.begin(), puts_.end(),
                         [&](const auto& p) { return p.second == text; });
    });
  }
  std::vector<std::pair<int, std::string>> Puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }
  std::string Stored(int page, int64_t result_id = 7) {
    std::lock_guard lock(mu_);
    auto it = stored_.find({result_id, page});
    return it == stored_.end() ? "<none>" : it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int failures_ = 0;
  std::vector<std::pair<int, std::string>> puts_;
  std::map<std::pair<int64_t, int>, std::string> stored_;
};

class PageWriterTest : public ::testing::Test {
 protected:
  PageWriter::Options NoPause() {
    PageWriter::Options o;
    o.sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
    o.resend_interval = std::chrono::milliseconds(0);  // pacing has tests of its own
    return o;
  }
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::vector<std::chrono::milliseconds> pauses_;
  TaskPool pool_{4};
  PageWriter writer_{sink_, pool_, Context::Background(), log::Logger(), NoPause()};
};

TEST_F(PageWriterTest, NewestVersionWinsAndOvertakenVersionsAreNeverSent) {
  sink_->Hold();
  writer_.Offer(7, 1, {"[1]"}, 0, false);
  sink_->AwaitPuts(1);  // version 1 is in flight
  writer_.Offer(7, 2, {"[2]"}, 0, false);
  writer_.Offer(7, 4, {"[4]"}, 0, false);
  writer_.Offer(7, 3, {"[3]"}, 0, false);  // older than 4: ignored
  sink_->Release();
  pool_.Wait();
  auto puts = sink_->Puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].second, "[1]");
  EXPECT_EQ(puts[1].second, "[4]");
  EXPECT_EQ(sink_->Stored(0), "[4]");
  EXPECT_EQ(writer_.stats().superseded, 1);
}

TEST_F(PageWriterTest, PagesEqualToStorageAreNotSentAgain) {
  writer_.Offer(7, 1, {"[a]", "[b]"}, 0, false);
  pool_.Wait();
  writer_.Offer(7, 2, {"[a]", "[c]"}, 0, false);
  pool_.Wait();
  auto puts = sink_->Puts();
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[2], (std::pair<int, std::string>{1, "[c]"}));
  EXPECT_EQ(writer_.stats().skipped_same, 1);
}

TEST_F(PageWriterTest, AVersionBackToWhatStorageHoldsWhileANewerIsInFlightIsSent) {
  writer_.Offer(7, 1, {"[a]"}, 0, false);
  pool_.Wait();
  sink_->Hold();
  writer_.Offer(7, 2, {"[b]"}, 0, false);
  sink_->AwaitPuts(2);
  writer_.Offer(7, 3, {"[a]"}, 0, false);  // storage will hold [b] after the PUT in flight
  sink_->Release();
  pool_.Wait();
  EXPECT_EQ(sink_->Stored(0), "[a]");
}

TEST_F(PageWriterTest, PagesPastTheEndOfAShrunkDocumentBecomeEmpty) {
  writer_.Offer(7, 1, {"[a]", "[b]", "[c]"}, 0, false);
  pool_.Wait();
  writer_.Offer(7, 2, {"[a]"}, 3, true);
  pool_.Wait();
  EXPECT_EQ(sink_->Stored(0), "[a]");
  EXPECT_EQ(sink_->Stored(1), "[]");
  EXPECT_EQ(sink_->Stored(2), "[]");
}

TEST_F(PageWriterTest, FinalPagesAreTriedThreeTimesLivePagesOnce) {
  struct Case {
    const char* name;
    bool final;
    int failures;
    size_t puts;
    const char* stored;
  } cases[] = {
      {"live page fails once", false, 1, 1, "<none>"},
      {"final page fails twice", true, 2, 3, "[x]"},
      {"final page fails three times", true, 3, 3, "<none>"},
  };
  int64_t result_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++result_id;
    const size_t before = sink_->Puts().size();
    pauses_.clear();
    sink_->FailNext(c.failures);
    writer_.Offer(result_id, 1, {"[x]"}, 0, c.final);
    pool_.Wait();
    sink_->FailNext(0);
    EXPECT_EQ(sink_->Puts().size() - before, c.puts);
    EXPECT_EQ(sink_->Stored(0, result_id), c.stored);
    EXPECT_EQ(pauses_.size(), c.puts - 1);
  }
}

TEST_F(PageWriterTest, AFailedLivePageIsSentAgainWithTheNextEqualVersion) {
  sink_->FailNext(1);
  writer_.Offer(7, 1, {"[a]"}, 0, false);
  pool_.Wait();
  writer_.Offer(7, 2, {"[a]"}, 0, false);
  pool_.Wait();
  EXPECT_EQ(sink_->Puts().size(), 2u);
  EXPECT_EQ(sink_->Stored(0), "[a]");
}

// A page's pace on a clock the test moves: at most one PUT per 500 ms, unless a finished row
// changed its result; a held version goes when its time is up, the newest one only.
class PacedWriterTest : public ::testing::Test {
 protected:
  PageWriter::Options Paced() {
    PageWriter::Options o;
    o.sleep = [](std::chrono::milliseconds) {};
    o.timer = timer_;
    return o;
  }
  static std::chrono::milliseconds Ms(int64_t ms) { return std::chrono::milliseconds(ms); }
  // Moves the clock on to `at_ms` (1000 at the start).
  void Advance(int64_t at_ms) {
    clock_->Advance(Ms(at_ms - clock_ms_));
    clock_ms_ = at_ms;
  }
  // Moves the clock on to `at_ms`; what came due by then has been sent.
  void MoveTo(int64_t at_ms) {
    Advance(at_ms);
    ASSERT_TRUE(timer_->AwaitSettled());
    pool_.Wait();
  }
  // Offers one page at `at_ms`, its text and its rows' results.
  void OfferAt(int64_t at_ms, uint64_t seq, std::string text, PageResults results,
               bool final = false) {
    MoveTo(at_ms);
    writer_.Offer(7, seq, {std::move(text)}, 0, final, {std::move(results)});
    pool_.Wait();
  }
  void DueAt(int64_t at_ms) { MoveTo(at_ms); }
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (auto& [page, text] : sink_->Puts()) out.push_back(text);
    return out;
  }

  int64_t clock_ms_ = 1000;
  std::shared_ptr<supervise::ManualClock> clock_ = std::make_shared<supervise::ManualClock>();
  std::shared_ptr<supervise::Timer> timer_ = std::make_shared<supervise::Timer>(clock_);
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  TaskPool pool_{4};
  PageWriter writer_{sink_, pool_, Context::Background(), log::Logger(), Paced()};
};

TEST_F(PacedWriterTest, AMovedOnPageWaitsForItsIntervalAndOnlyItsNewestVersionGoes) {
  OfferAt(1000, 1, "[a running 1]", {{"a", "RUNNING"}});
  OfferAt(1100, 2, "[a running 2]", {{"a", "RUNNING"}});
  OfferAt(1300, 3, "[a done, b starts]", {{"a", "SUCCESS"}, {"b", "RUNNING"}});
  DueAt(1499);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"[a running 1]"}));
  DueAt(1500);  // no newer offer came: the held version still goes, on time
  EXPECT_EQ(Sent(), (std::vector<std::string>{"[a running 1]", "[a done, b starts]"}));
  EXPECT_EQ(sink_->Stored(0), "[a done, b starts]");
  EXPECT_EQ(writer_.stats().superseded, 1);
  // The next interval counts from that PUT; a later offer within it replaces the held version,
  // and only that one goes when the interval is up.
  OfferAt(1900, 4, "[b running]", {{"a", "SUCCESS"}, {"b", "RUNNING"}});
  EXPECT_EQ(Sent().size(), 2u);
  OfferAt(1999, 5, "[b done]", {{"a", "SUCCESS"}, {"b", "SUCCESS"}});
  EXPECT_EQ(Sent().size(), 2u);
  DueAt(2000);
  EXPECT_EQ(Sent().back(), "[b done]");
  EXPECT_EQ(Sent().size(), 3u);
  DueAt(5000);
  EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(PacedWriterTest, WhatGoesAtOnceAndWhatWaits) {
  struct Case {
    const char* name;
    PageResults before;
    PageResults after;
    bool final;
    bool at_once;
  } cases[] = {
      {"a finished row's result changed", {{"a", "SUCCESS"}}, {{"a", "FAILURE"}}, false, true},
      {"a placeholder that ran", {{"a", "NOT_EXECUTED"}}, {{"a", "SUCCESS"}}, false, false},
      {"a row completed", {{"a", "RUNNING"}}, {{"a", "SUCCESS"}}, false, false},
      {"a loop header's next pass began", {{"a", "SUCCESS"}}, {{"a", "RUNNING"}}, false, false},
      {"a row appeared", {{"a", "SUCCESS"}}, {{"a", "SUCCESS"}, {"b", "RUNNING"}}, false, false},
      {"a row left", {{"a", "SUCCESS"}, {"b", "FAILURE"}}, {{"a", "SUCCESS"}}, false, false},
      {"times only", {{"a", "SUCCESS"}}, {{"a", "SUCCESS"}}, false, false},
      {"the final document", {{"a", "RUNNING"}}, {{"a", "RUNNING"}}, true, true},
  };
  int64_t t = 10'000;
  uint64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t += 1'000;
    const size_t before = Sent().size();
    OfferAt(t, ++seq, fmt::format("[{} before]", c.name), c.before);
    OfferAt(t + 10, ++seq, fmt::format("[{} after]", c.name), c.after, c.final);
    EXPECT_EQ(Sent().size() - before, c.at_once ? 2u : 1u);
    DueAt(t + 500);
    EXPECT_EQ(sink_->Stored(0), fmt::format("[{} after]", c.name));
  }
}

TEST_F(PacedWriterTest, PacedEventsSendAFewVersionsPerPageAndTheLastVersionOfEachArrives) {
  // 1,000 steps over ten pages of 100 rows, an event every 2 ms: the whole document is offered
  // at every event, and only the page of the running step changes.
  constexpr int kSteps = 1000, kPerPage = 100, kPages = kSteps / kPerPage;
  std::vector<std::string> done(kSteps, "NOT_EXECUTED");
  auto document = [&](int64_t at_ms, std::vector<PageResults>& results) {
    std::vector<std::string> pages(kPages);
    results.assign(kPages, {});
    for (int i = 0; i < kSteps; ++i) {
      const std::string uuid = fmt::format("step-{}", i);
      const std::string& result = done[i];
      pages[i / kPerPage] +=
          fmt::format("{{\"uuid\":\"{}\",\"result\":\"{}\",\"duration\":{},\"padding\":\"{:64}\"}}",
                      uuid, result, result == "RUNNING" ? at_ms : 0, "");
      // A step that starts becomes a row of its own under a new uuid.
      results[i / kPerPage].emplace_back(result == "NOT_EXECUTED" ? "placeholder-" + uuid : uuid,
                                         result);
    }
    return pages;
  };
  uint64_t seq = 0;
  int64_t t = 1000;
  std::vector<std::string> last;
  for (int i = 0; i < kSteps; ++i) {
    for (const char* result : {"RUNNING", "SUCCESS"}) {
      done[i] = result;
      t += 2;
      Advance(t);
      std::vector<PageResults> results;
      last = document(t, results);
      writer_.Offer(7, ++seq, last, 0, false, std::move(results));
    }
  }
  pool_.Wait();
  DueAt(t + 500);
  size_t final_bytes = 0;
  for (int p = 0; p < kPages; ++p) {
    EXPECT_EQ(sink_->Stored(p), last[p]) << "page " << p;
    final_bytes += last[p].size();
  }
  // 4 s of events: each page is sent first, then at most once per 500 ms while its steps run,
  // and once more when they are done.
  const auto stats = writer_.stats();
  EXPECT_LE(stats.puts, kPages * 4) << "PUTs";
  EXPECT_LT(stats.bytes, static_cast<int64_t>(10 * final_bytes)) << "bytes sent";
  EXPECT_GT(stats.held, 0);
}

// The writer's own timer on the real clock: a held version goes without another offer.
TEST(PageWriterTimerTest, AHeldVersionGoesWhenItsIntervalIsUp) {
  auto sink = std::make_shared<MemorySink>();
  TaskPool pool(2);
  PageWriter::Options o;
  o.resend_interval = std::chrono::milliseconds(200);
  PageWriter writer(sink, pool, Context::Background(), log::Logger(), o);
  writer.Offer(7, 1, {"[1]"}, 0, false);
  sink->AwaitPuts(1);
  pool.Wait();
  writer.Offer(7, 2, {"[2]"}, 0, false);  // within the interval: held
  writer.Offer(7, 3, {"[3]"}, 0, false);
  sink->AwaitPut("[3]");
  pool.Wait();
  EXPECT_EQ(sink->Stored(0), "[3]");
  EXPECT_LE(sink->Puts().size(), 3u);
}

TEST_F(PacedWriterTest, HeldVersionsGoAtTheEndOfTheCase) {
  OfferAt(1000, 1, "[1]", {});
  OfferAt(1010, 2, "[2]", {});
  EXPECT_EQ(Sent().size(), 1u);
  writer_.SendHeld();
  pool_.Wait();
  EXPECT_EQ(sink_->Stored(0), "[2]");
}

TEST(TaskPoolTest, WaitCoversTasksPostedByTasks) {
  TaskPool pool(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    pool.Post([&] {
      pool.Post([&] { done++; });
      done++;
    });
  }
  pool.Wait();
  EXPECT_EQ(done.load(), 40);
}

}  // namespace
}  // namespace corvalt::agent::streamer
