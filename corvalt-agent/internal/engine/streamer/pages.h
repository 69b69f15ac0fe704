// The uploads of one test case's step results, off the runner's event loop: a small pool of
// upload tasks, and the page writer that keeps every page of the step-result document in storage
// at the newest version handed to it.
//
// The whole document is offered again at every batch. Storage is written page by page, and the
// writer keeps the pages honest when batches overlap or storage is slow:
//  - one PUT per page at a time, so the order in which storage sees a page's versions is the
//    order of the versions; a page never goes back to an older version;
//  - a version that a newer one replaces before its PUT starts is never sent;
//  - a page whose text equals what storage already holds is not sent again;
//  - pages of a document that shrank are written as empty arrays, so the pages read back,
//    joined, are exactly the newest document;
//  - pages of a final document are tried three times, since nothing uploads after it;
//  - a page is sent again at most once per resend interval (500 ms) unless a row on it changed
//    the result the runner gave it (SUCCESS, FAILURE), so a case whose events come a few
//    milliseconds apart does not upload its current page at every event. A version held back goes
//    out when the interval is up, even if no newer one comes; a final document is never held back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/supervise/timer.h"

namespace corvalt::agent::streamer {

// A fixed number of worker threads running queued tasks; Wait() returns once every task queued
// before or during the wait has ended. A task may queue further tasks.
class TaskPool {
 public:
  explicit TaskPool(int workers);
  ~TaskPool();  // waits for every queued task, then joins the workers
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Post(std::function<void()> task);
  void Wait();

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  int busy_ = 0;  // queued plus running
  std::vector<std::jthread> workers_;
};

// Where a page goes: one PUT of a page's JSON array text (gzip and URL are the sink's business).
class PageSink {
 public:
  virtual ~PageSink() = default;
  virtual Status Put(const Context& ctx, int64_t test_case_result_id, int page_num,
                     const std::string& page_json) = 0;
};

// The results of a page's rows, (uuid, result) per row: what tells a changed result from a page
// that only moved on (times, durations, a new RUNNING row).
using PageResults = std::vector<std::pair<std::string, std::string>>;

class PageWriter {
 public:
  struct Options {
    int final_attempts = 3;  // tries of a page of a final document
    std::chrono::milliseconds retry_pause{250};
    // How a pause between tries is spent: on the real clock by default.
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(d);
    };
    // Least time between the starts of two PUTs of one page when no row on it changed the
    // result the runner gave it; zero sends every version at once.
    std::chrono::milliseconds resend_interval{500};
    // The timer that sends a held-back page when its interval is up, and whose clock measures
    // the interval: the process's shared timer when absent.
    std::shared_ptr<supervise::Timer> timer;
  };
  // Pages are PUT on `pool`, which must outlive the writer's tasks.
  // PUTs run under `ctx` (the streamer's upload context).
  PageWriter(std::shared_ptr<PageSink> sink, TaskPool& pool, Context ctx, const log::Logger& logger,
             Options options);
  // Versions still held back are dropped: the final document, sent by then, replaces them.
  ~PageWriter();
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;

  // Version `seq` of the document under `result_id`, as the JSON array texts of its pages and,
  // when known, each page's row results (`results[i]` of `pages[i]`). Pages from `pages.size()`
  // up to `pad_to` are written as "[]". A version not newer than one already offered for a page
  // is ignored for that page.
  void Offer(int64_t result_id, uint64_t seq, std::vector<std::string> pages, size_t pad_to,
             bool final, std::vector<PageResults> results = {});

  // Starts the PUTs of held-back versions whose interval is up (the writer's timer calls it).
  void SendDue();
  // Starts the PUTs of every held-back version now (the end of a case).
  void SendHeld();

  struct Stats {
    int64_t puts = 0;          // PUTs attempted
    int64_t failed_puts = 0;   // of which failed
    int64_t bytes = 0;         // page JSON bytes sent (before gzip)
    int64_t skipped_same = 0;  // page versions equal to what storage holds
    int64_t superseded = 0;    // page versions replaced before their PUT started
    int64_t held = 0;          // times a page was held back for its resend interval
  };
  Stats stats() const;

  // Later PUTs run under `ctx` (the final flush of a stopped run brings a fresh one).
  void UseContext(Context ctx);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Version {
    uint64_t seq = 0;
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const PageResults> results;  // sorted by uuid; null when unknown
    bool final = false;
  };
  struct Page {
    uint64_t newest_seq = 0;                            // newest version offered
    std::shared_ptr<const std::string> stored;          // what storage holds, when known
    std::shared_ptr<const PageResults> stored_results;  // of the last version PUT
    std::shared_ptr<const std::string> sending;         // the PUT in flight, if any
    std::optional<Version> waiting;                     // next to send
    bool busy = false;                                  // a task for the page is queued or running
    std::optional<TimePoint> last_put;                  // start of the last PUT
    std::optional<TimePoint> held_until;  // set while the waiting version is held back
  };
  using Key = std::pair<int64_t, int>;
  void Send(Key key);
  // Requires mu_, a waiting version and no task for the page: whether it may go now; if not, it
  // is held until its interval is up, and the timer told when that is.
  bool MayGoLocked(const Key& key, Page& pg, TimePoint now);
  TimePoint Now() const { return timer_->Now(); }
  // Requires mu_: the timer calls Paced at `due` at the latest.
  void PaceLocked(TimePoint due);
  // The timer's call: sends what is due and asks for the next call.
  void Paced();

  const std::shared_ptr<PageSink> sink_;
  TaskPool& pool_;
  Context ctx_;  // guarded by mu_
  const log::Logger logger_;
  const Options options_;
  mutable std::mutex mu_;  // guards pages_, held_, stats_
  std::map<Key, Page> pages_;
  std::set<std::pair<TimePoint, Key>> held_;  // held-back pages by the time they may go
  Stats stats_;
  const std::shared_ptr<supervise::Timer> timer_;
  supervise::Timer::Id pace_id_ = 0;  // the timer's call asked for, if any; guarded by mu_
  TimePoint pace_at_;                 // its time
  // What the timer's call reaches the writer through: null once the writer goes. Its lock is
  // held for the length of a call, so the destructor waits for one that runs.
  struct PaceGuard {
    std::mutex mu;
    PageWriter* writer = nullptr;
  };
  const std::shared_ptr<PaceGuard> pace_guard_ = std::make_shared<PaceGuard>();
};

}  // namespace corvalt::agent::streamer
