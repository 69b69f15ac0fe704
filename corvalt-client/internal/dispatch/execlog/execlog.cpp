#include "corvalt-client/internal/dispatch/execlog/execlog.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/webapp/webapp.h"

namespace corvalt::client::dispatch::execlog {

struct Uploader::State {
  std::shared_ptr<webapp::Client> web;
  std::shared_ptr<httpclient::Client> hc;
  std::shared_ptr<identity::Service> id;
  log::Logger log;
  // Cancelled when the uploader goes: an upload still running then ends instead of outliving it.
  Context stop = Context::Background();
  std::function<void()> cancel_stop;

  std::mutex mu;
  std::condition_variable done_cv;  // a worker counted itself out
  std::deque<Item> queue;
  bool closed = false;
  // Workers start with work and end when the queue is empty: an idle client holds none.
  int running = 0;  // workers not yet finished
  int next_worker = 0;
  std::map<int, std::thread> workers;
  std::vector<std::thread> exited;  // joined by the next Enqueue or Drain

  // Starts a worker when fewer than kWorkers run. Called with `mu` held.
  void GrowLocked(const std::shared_ptr<State>& keep);
  void JoinExited();
  void Work(int self);
  void Upload(const Item& item);
};

namespace {

std::optional<int64_t> ParseID(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

void Uploader::State::GrowLocked(const std::shared_ptr<State>& keep) {
  if (running >= kWorkers) return;
  ++running;
  int self = next_worker++;
  workers.emplace(self, std::thread([s = this, keep, self] { s->Work(self); }));
}

void Uploader::State::JoinExited() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    done.swap(exited);
  }
  for (auto& t : done) t.join();
}

void Uploader::State::Work(int self) {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mu);
      if (queue.empty()) {
        --running;
        if (auto it = workers.find(self); it != workers.end()) {
          exited.push_back(std::move(it->second));
          workers.erase(it);
        }
        done_cv.notify_all();
        return;
      }
      item = std::move(queue.front());
      queue.pop_front();
    }
    Upload(item);
  }
}

void Uploader::State::Upload(const Item& item) {
  if (!web || !hc) return;
  auto [ctx, cancel] = stop.WithTimeout(kItemTimeout);
  const std::string uuid = id ? id->UUID() : "";
  const std::string token = id ? id->JWT() : "";
  auto result_id = ParseID(item.EnvResultID);
  Result<std::string> url =
      result_id ? web->DeviceLogUploadURL(ctx, uuid, *result_id, token)
                : Failf("environment result id \"{}\" is not a number", item.EnvResultID);
  if (!url) {
    log.Info("executor log upload url unavailable", log::String("env_result_id", item.EnvResultID),
             log::Err(url.error()));
    cancel();
    return;
  }
  if (url->empty()) {
    cancel();
    return;
  }
  auto st = hc->PutFile(ctx, *url, item.Path, "text/plain");
  cancel();
  if (!st) {
    log.Warn("executor log upload failed", log::String("env_result_id", item.EnvResultID),
             log::Err(st.error()));
    return;
  }
  log.Info("executor log uploaded", log::String("env_result_id", item.EnvResultID));
}

Uploader::Uploader(std::shared_ptr<State> state) : state_(std::move(state)) {}

Uploader::~Uploader() {
  // Uploads still running (a drain that timed out leaves them) are cancelled and their workers
  // joined, so that none outlives the uploader and the process that exits after it; what still
  // waited in the queue is not sent.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->queue.clear();
    for (auto& [id, w] : state_->workers) workers.push_back(std::move(w));
    state_->workers.clear();
  }
  if (state_->cancel_stop) state_->cancel_stop();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
  state_->JoinExited();
}

void Uploader::Enqueue(Item item) {
  if (item.EnvResultID.empty() || item.Path.empty()) return;
  state_->JoinExited();
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    if (state_->queue.size() < kQueueSize) {
      state_->queue.push_back(std::move(item));
      state_->GrowLocked(state_);
      return;
    }
  }
  state_->log.Warn("executor log dropped; upload queue full",
                   log::String("env_result_id", item.EnvResultID), log::String("path", item.Path));
}

void Uploader::Drain(const Context& ctx) {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  auto finished = [&] { return state_->running == 0; };
  // Woken by the workers, and at least every 100 ms to see a cancelled context.
  while (!finished() && !ctx.Done()) {
    auto step = std::chrono::milliseconds(100);
    if (auto left = ctx.Remaining()) {
      step = std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(*left) +
                                std::chrono::milliseconds(1));
    }
    state_->done_cv.wait_for(lock, step, finished);
  }
  if (finished()) {
    lock.unlock();
    state_->JoinExited();
    return;
  }
  lock.unlock();
  state_->log.Warn("executor log uploads unfinished at shutdown");
}

std::shared_ptr<Uploader> New(UploaderDeps deps) {
  auto state = std::make_shared<Uploader::State>();
  state->web = std::move(deps.web);
  state->hc = std::move(deps.http);
  state->id = std::move(deps.identity);
  state->log = std::move(deps.log);
  auto [stop, cancel] = Context::Background().WithCancel();
  state->stop = stop;
  state->cancel_stop = cancel;
  return std::shared_ptr<Uploader>(new Uploader(std::move(state)));
}

}  // namespace corvalt::client::dispatch::execlog
