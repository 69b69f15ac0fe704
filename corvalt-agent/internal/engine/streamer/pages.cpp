#include "corvalt-agent/internal/engine/streamer/pages.h"

#include <algorithm>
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
      options_(std::move(options)),
      timer_(options_.timer ? options_.timer : supervise::SharedTimer()) {
  pace_guard_->writer = this;
}

PageWriter::~PageWriter() {
  {
    std::lock_guard lock(pace_guard_->mu);  // after a call that runs
    pace_guard_->writer = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    if (pace_id_) timer_->Cancel(pace_id_);
  }
  pool_.Wait();  // no task of the writer outlives it
}

PageWriter::Stats PageWriter::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

namespace {

// A result the runner gave a row; a placeholder's NOT_EXECUTED is none.
bool Finished(const std::string& result) { return result == "SUCCESS" || result == "FAILURE"; }

// Whether a row that `before` shows finished has another finished result in `after` (both sorted
// by uuid): an outcome the user saw was revised. Rows that started, completed or first appear,
// placeholders that ran, and a finished row that runs again (a loop header whose next pass
// began) are the run moving on: they go out with the page's pace.
bool ResultChanged(const PageResults* before, const PageResults* after) {
  if (!before || !after) return false;
  auto b = before->begin();
  for (const auto& [uuid, result] : *after) {
    while (b != before->end() && b->first < uuid) ++b;
    if (b == before->end()) return false;
    if (b->first == uuid && Finished(b->second) && Finished(result) && b->second != result) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool PageWriter::MayGoLocked(const Key& key, Page& pg, TimePoint now) {
  if (pg.held_until) {
    held_.erase({*pg.held_until, key});
    pg.held_until.reset();
  }
  const Version& v = *pg.waiting;
  const auto interval = options_.resend_interval;
  if (v.final || interval.count() <= 0 || !pg.last_put || now >= *pg.last_put + interval ||
      ResultChanged(pg.stored_results.get(), v.results.get())) {
    return true;
  }
  const TimePoint due = *pg.last_put + interval;
  PaceLocked(due);
  pg.held_until = due;
  held_.insert({due, key});
  ++stats_.held;
  return false;
}

void PageWriter::Offer(int64_t result_id, uint64_t seq, std::vector<std::string> pages,
                       size_t pad_to, bool final, std::vector<PageResults> results) {
  static const auto kEmptyPage = std::make_shared<const std::string>("[]");
  static const auto kNoRows = std::make_shared<const PageResults>();
  const size_t total = std::max(pages.size(), pad_to);
  const TimePoint now = Now();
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
        if (pg.held_until) {
          held_.erase({*pg.held_until, key});
          pg.held_until.reset();
        }
        ++stats_.skipped_same;
        continue;
      }
      std::shared_ptr<const PageResults> rows;
      if (i < results.size()) {
        std::sort(results[i].begin(), results[i].end());
        rows = std::make_shared<const PageResults>(std::move(results[i]));
      } else if (i >= pages.size()) {
        rows = kNoRows;
      }
      pg.waiting = Version{seq, std::move(text), std::move(rows), final};
      if (pg.busy) continue;  // the page's task takes it when its PUT has ended
      if (MayGoLocked(key, pg, now)) {
        pg.busy = true;
        to_start.push_back(key);
      }
    }
    // Pages held back whose time has come go with this offer too.
    while (!held_.empty() && held_.begin()->first <= now) {
      const Key key = held_.begin()->second;
      held_.erase(held_.begin());
      Page& pg = pages_[key];
      pg.held_until.reset();
      if (pg.waiting && !pg.busy) {
        pg.busy = true;
        to_start.push_back(key);
      }
    }
  }
  for (const Key& key : to_start) {
    pool_.Post([this, key] { Send(key); });
  }
}

void PageWriter::SendDue() {
  std::vector<Key> to_start;
  {
    const TimePoint now = Now();
    std::lock_guard lock(mu_);
    while (!held_.empty() && held_.begin()->first <= now) {
      const Key key = held_.begin()->second;
      held_.erase(held_.begin());
      Page& pg = pages_[key];
      pg.held_until.reset();
      if (pg.waiting && !pg.busy) {
        pg.busy = true;
        to_start.push_back(key);
      }
    }
  }
  for (const Key& key : to_start) {
    pool_.Post([this, key] { Send(key); });
  }
}

void PageWriter::SendHeld() {
  std::vector<Key> to_start;
  {
    std::lock_guard lock(mu_);
    for (const auto& [due, key] : held_) {
      Page& pg = pages_[key];
      pg.held_until.reset();
      // Due now: the page's task sends it without another wait.
      pg.last_put.reset();
      if (pg.waiting && !pg.busy) {
        pg.busy = true;
        to_start.push_back(key);
      }
    }
    held_.clear();
  }
  for (const Key& key : to_start) {
    pool_.Post([this, key] { Send(key); });
  }
}

void PageWriter::PaceLocked(TimePoint due) {
  if (pace_id_ && pace_at_ <= due) return;
  // An earlier call replaces a later one; one already on its way finds nothing due, at worst.
  if (pace_id_) timer_->Cancel(pace_id_);
  pace_at_ = due;
  pace_id_ = timer_->At(due, [guard = pace_guard_] {
    std::lock_guard lock(guard->mu);
    if (guard->writer) guard->writer->Paced();
  });
}

void PageWriter::Paced() {
  {
    std::lock_guard lock(mu_);
    pace_id_ = 0;
  }
  SendDue();
  std::lock_guard lock(mu_);
  if (!held_.empty()) PaceLocked(held_.begin()->first);
}

void PageWriter::UseContext(Context ctx) {
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
}

// Sends the page's waiting versions one after the other until none is left.
void PageWriter::Send(Key key) {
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
      const TimePoint now = Now();
      if (!MayGoLocked(key, pg, now)) {
        // Held back until its interval is up: the timer (or a later offer) starts it then.
        pg.busy = false;
        return;
      }
      v = std::move(*pg.waiting);
      pg.waiting.reset();
      pg.sending = v.text;
      pg.last_put = now;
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
        options_.sleep(options_.retry_pause * (attempt - 1));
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
    pg.stored_results = st ? v.results : nullptr;
  }
}

}  // namespace corvalt::agent::streamer
