#include "corvalt-agent/internal/engine/streamer/pages.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
