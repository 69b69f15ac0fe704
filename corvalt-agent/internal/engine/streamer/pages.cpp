#include "corvalt-agent/internal/engine/streamer/pages.h"

#include <utility>

namespace corvalt::agent::streamer {

TaskPool::TaskPool(int workers) {
  if (workers < 1) workers = 1;
  for (int i = 0; i < workers; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { Run(stop); });
  }
}

TaskPool::~TaskPool() {
  Wait();
  for (auto& w : workers_) w.request_stop();
  work_cv_.notify_all();
  workers_.clear();  // joins
}

void TaskPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    ++busy_;
  }
  work_cv_.notify_one();
}

void TaskPool::Wait() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return busy_ == 0; });
}

void TaskPool::Run(std::stop_token stop) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      if (!work_cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    task = nullptr;  // whatever the task held goes before the pool counts it done
    std::lock_guard lock(mu_);
    if (--busy_ == 0) idle_cv_.notify_all();
  }
}

PageWriter::PageWriter(std::shared_ptr<PageSink> sink, TaskPool& pool, Context ctx,
                       const log::Logger& logger, Options options)
    : sink_(std::move(sink)),
      pool_(pool),
      ctx_(std::move(ctx)),
      logger_(logger),
      options_(std::move(options)) {}

PageWriter::Stats PageWriter::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void PageWriter::Offer(int64_t result_id, uint64_t seq, std::vector<std::string> pages,
                       size_t pad_to, bool final) {
  static const auto kEmptyPage = std::make_shared<const std::string>("[]");
  const size_t total = std::max(pages.size(), pad_to);
  std::vector<Key> to_start;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < total; ++i) {
      const Key key{result_id, static_cast<int>(i)};
      Page& pg = pages_[key];
      if (seq <= pg.newest_seq) continue;  // a newer version of this page is already here
      pg.newest_seq = seq;
      auto text =
          i < pages.size() ? std::make_shared<const std::string>(std::move(pages[i])) : kEmptyPage;
      // What storage will hold once the PUT in flight (if any) has ended.
      const auto& target = pg.sending ? pg.sending : pg.stored;
      if (pg.waiting) ++stats_.superseded;
      if (target && *target == *text) {
        pg.waiting.reset();
        ++stats_.skipped_same;
        continue;
      }
      pg.waiting = Version{seq, std::move(text), final};
      if (!pg.busy) {
        pg.busy = true;
        to_start.push_back(key);
      }
    }
  }
  for (const Key& key : to_start) {
    pool_.Post([this, key] { Send(key); });
  }
}

void PageWriter::UseContext(Context ctx) {
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
}

// Sends the page's waiting versions one after the other until none is left.
void PageWriter::Send(Key key) {
  auto sleep = options_.sleep ? options_.sleep
                              : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  for (;;) {
    Version v;
    Context ctx = Context::Background();
    {
      std::lock_guard lock(mu_);
      ctx = ctx_;
      Page& pg = pages_[key];
      if (!pg.waiting) {
        pg.busy = false;
        return;
      }
      v = std::move(*pg.waiting);
      pg.waiting.reset();
      pg.sending = v.text;
    }
    const int attempts = v.final ? std::max(1, options_.final_attempts) : 1;
    Status st;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      if (attempt > 1) {
        // A newer version makes another try of this one pointless.
        bool newer = false;
        {
          std::lock_guard lock(mu_);
          newer = pages_[key].waiting.has_value();
        }
        if (newer) break;
        sleep(options_.retry_pause * (attempt - 1));
      }
      st = sink_->Put(ctx, key.first, key.second, *v.text);
      {
        std::lock_guard lock(mu_);
        ++stats_.puts;
        stats_.bytes += static_cast<int64_t>(v.text->size());
        if (!st) ++stats_.failed_puts;
      }
      if (st) break;
      logger_.Warn("Failed to upload step result page", log::Int("pageNum", key.second),
                   log::Int("testCaseResultId", key.first), log::Int("attempt", attempt),
                   log::Err(st.error()));
    }
    if (!st && v.final) {
      logger_.Warn("Giving up step result page of the final document",
                   log::Int("pageNum", key.second), log::Int("testCaseResultId", key.first),
                   log::Err(st.error()));
    }
    std::lock_guard lock(mu_);
    Page& pg = pages_[key];
    pg.sending.reset();
    // After a failure storage may hold either version: unknown, so the next offer sends again.
    pg.stored = st ? v.text : nullptr;
  }
}

}  // namespace corvalt::agent::streamer
