#include "corvalt-client/internal/dispatch/proc/proc.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

#include "foundation/crypto/pkcs12.h"
#include "foundation/os/file.h"

namespace corvalt::client::dispatch::proc {

namespace fs = std::filesystem;

Result<std::string> SystemRandom(size_t n) { return crypto::RandomBytes(n); }

std::string NewRunKey(std::string_view exec_uuid, const RandomSource& random) {
  static std::atomic<uint64_t> fallback{0};
  std::string suffix;
  auto bytes = random ? random(8) : Result<std::string>(Failf("no random source"));
  if (bytes && bytes->size() == 8) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : *bytes) {
      suffix += kHex[c >> 4];
      suffix += kHex[c & 15];
    }
  } else {
    suffix = std::to_string(++fallback);
  }
  return fmt::format("{}-{}", exec_uuid, suffix);
}

Result<std::shared_ptr<ProcessChild>> ProcessChild::Start(os::ProcessOptions opts,
                                                          std::chrono::milliseconds stop_grace,
                                                          OutputFn out) {
  if (out) opts.stdout_mode = opts.stderr_mode = os::Stdio::kPipe;
  auto p = os::Process::Start(opts);
  if (!p) return Fail(p.error());
  return std::make_shared<ProcessChild>(std::move(*p), stop_grace, std::move(out));
}

ProcessChild::ProcessChild(std::unique_ptr<os::Process> process,
                           std::chrono::milliseconds stop_grace, OutputFn out)
    : process_(std::move(process)),
      pid_(process_->Pid()),
      grace_(stop_grace),
      out_(std::move(out)) {}

// The process handle kills the group of a child that was never waited for, and closes its pipes.
ProcessChild::~ProcessChild() = default;

void ProcessChild::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!stop_at_) stop_at_ = SteadyClock::now();
    // A child that had already ended was not stopped by this.
    if (!ended_ && !process_->WaitExitedFor(std::chrono::milliseconds(0)).value_or(false)) {
      stopped_ = true;
    }
  }
  // A group that cannot be interrupted is killed at once.
  if (!process_->Interrupt()) (void)process_->KillGroup();
}

Result<os::ExitStatus> ProcessChild::Wait() {
  std::lock_guard wait(wait_mu_);
  for (;;) {
    std::chrono::milliseconds step = std::chrono::seconds(1);
    {
      std::lock_guard lock(mu_);
      if (stop_at_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*stop_at_ + grace_ -
                                                                          SteadyClock::now());
        step = left.count() <= 0 ? std::chrono::milliseconds(0) : std::min(step, left);
      }
    }
    if (step.count() == 0) {
      // The interrupt was not heeded in time.
      if (auto st = process_->KillGroup(); !st) return Fail(st.error());
      break;
    }
    // Not reaped yet, so whatever the child left in its group can still be reached below.
    auto ended = out_ ? process_->ReadUntilExited(step, out_) : process_->WaitExitedFor(step);
    if (!ended) return Fail(ended.error());
    if (*ended) {
      {
        std::lock_guard lock(mu_);
        ended_ = true;
      }
      if (auto st = process_->KillGroup(); !st) return Fail(st.error());
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  // What the child wrote before its end, to the end of both pipes; something that left the
  // group with them may hold them open, and is not waited for past the drain.
  if (out_) (void)process_->ReadToEnd(kOutputDrain, out_);
  return process_->Wait();
}

void Tracker::Add(const std::string& run_key, const std::string& exec_uuid,
                  std::shared_ptr<Child> child) {
  std::unique_lock lock(mu_);
  children_[run_key] = Tracked{exec_uuid, std::move(child)};
}

void Tracker::Remove(const std::string& run_key) {
  std::unique_lock lock(mu_);
  children_.erase(run_key);
}

int Tracker::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(children_.size());
}

void Tracker::Signal(const std::string& exec_uuid) const {
  std::shared_lock lock(mu_);
  for (const auto& [key, t] : children_) {
    if (t.exec_uuid == exec_uuid) t.child->Stop();
  }
}

void Tracker::SignalAll() const {
  std::shared_lock lock(mu_);
  for (const auto& [key, t] : children_) t.child->Stop();
}

void Tracker::SignalWithReason(const std::string& exec_uuid, const std::string& reason) {
  {
    std::unique_lock lock(mu_);
    reason_[exec_uuid] = reason;
  }
  Signal(exec_uuid);
}

std::string Tracker::Reason(const std::string& exec_uuid) {
  std::unique_lock lock(mu_);
  auto it = reason_.find(exec_uuid);
  if (it == reason_.end()) return {};
  std::string r = std::move(it->second);
  reason_.erase(it);
  return r;
}

bool Tracker::HasChild(const std::string& exec_uuid, int64_t pid) const {
  if (pid <= 0) return false;
  std::shared_lock lock(mu_);
  for (const auto& [key, t] : children_) {
    if (t.exec_uuid == exec_uuid && t.child && t.child->Pid() == pid) return true;
  }
  return false;
}

std::vector<std::string> Tracker::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [key, t] : children_) keys.push_back(key);
  return keys;
}

std::string StripColour(std::string_view chunk) {
  static const re2::RE2 kColour("\x1b\\[[0-9;]*[A-Za-z]");
  std::string out(chunk);
  if (out.find('\x1b') != std::string::npos) re2::RE2::GlobalReplace(&out, kColour, "");
  return out;
}

namespace {

int64_t Nanos(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::seconds RoundToSecond(SteadyClock::duration d) {
  return std::chrono::round<std::chrono::seconds>(d);
}

// Creates the first of `path`, "<name>-2<ext>", "<name>-3<ext>", ... that is not there yet.
Result<std::pair<os::File, std::string>> CreateFreshFile(const std::string& path) {
  const fs::path p(path);
  const std::string stem = (p.parent_path() / p.stem()).string();
  const std::string ext = p.extension().string();
  for (int n = 1; n <= kMaxLogNames; ++n) {
    std::string candidate = n == 1 ? path : fmt::format("{}-{}{}", stem, n, ext);
    auto f = os::CreateNewFileWithMode(candidate, fs::perms(0644));
    if (f) return std::make_pair(std::move(*f), std::move(candidate));
    std::error_code ec;
    // Taken: the next name. Anything else (no permission, no space) is the answer.
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) {
      return Fail(f.error());
    }
  }
  return Failf("create {}: every one of {} names is taken", path, kMaxLogNames);
}

}  // namespace

ChildLog::ChildLog(log::Logger logger, std::string id, std::string label, ChildLogOptions options)
    : log_(std::move(logger)),
      id_(std::move(id)),
      label_(std::move(label)),
      options_(std::move(options)),
      running_(label_ + " running") {
  start_ = options_.timer->Now();
  last_activity_ = Nanos(start_);
}

ChildLog::~ChildLog() { Close(); }

// A run's log would otherwise hold a thread for the whole run to write a line every 30 s. The
// timer's call touches the log only under the lock and while the log is open, and Close takes
// the lock: a line being written is waited for, a later call finds the log closed.
struct ChildLog::Ticks {
  std::mutex mu;
  bool closed = false;
  supervise::Timer::Id pending = 0;
};

void ChildLog::ArmProgress(ChildLog* self, const std::shared_ptr<Ticks>& ticks) {
  ticks->pending = self->options_.timer->After(kProgressInterval, [self, ticks] {
    std::lock_guard lock(ticks->mu);
    if (ticks->closed) return;
    self->LogProgress();
    ArmProgress(self, ticks);
  });
}

std::pair<std::unique_ptr<ChildLog>, Status> NewChildLogAt(log::Logger logger, std::string path,
                                                           std::string id, std::string label,
                                                           ChildLogOptions options) {
  if (!options.timer) options.timer = supervise::SharedTimer();
  std::unique_ptr<ChildLog> cl(
      new ChildLog(std::move(logger), std::move(id), std::move(label), std::move(options)));
  std::error_code ec;
  const fs::path p(path);
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (!ec) {
      fs::permissions(p.parent_path(), fs::perms(0755), fs::perm_options::replace, ec);
      ec.clear();  // a folder of someone else's making keeps its mode
    }
  }
  if (ec) return {std::move(cl), Failf("create {}: {}", p.parent_path().string(), ec.message())};
  os::File file;
  if (cl->options_.fresh_file) {
    auto fresh = CreateFreshFile(path);
    if (!fresh) return {std::move(cl), Fail(fresh.error())};
    file = std::move(fresh->first);
    path = std::move(fresh->second);
  } else {
    auto f = os::CreateFileWithMode(p, fs::perms(0644));
    if (!f) return {std::move(cl), Fail(f.error())};
    file = std::move(*f);
  }
  cl->f_ = file.release();
  cl->path_ = std::move(path);
  cl->ticks_ = std::make_shared<ChildLog::Ticks>();
  std::lock_guard lock(cl->ticks_->mu);
  ChildLog::ArmProgress(cl.get(), cl->ticks_);
  return {std::move(cl), Ok()};
}

std::pair<std::unique_ptr<ChildLog>, Status> NewChildLog(log::Logger logger,
                                                         const std::string& folder, std::string id,
                                                         std::string label,
                                                         ChildLogOptions options) {
  std::string path = (fs::path(folder) / (id + ".log")).string();
  return NewChildLogAt(std::move(logger), std::move(path), std::move(id), std::move(label),
                       std::move(options));
}

void ChildLog::Write(std::string_view chunk) {
  {
    std::lock_guard lock(mu_);
    if (f_ != nullptr) {
      std::string clean = StripColour(chunk);
      // A failed write costs the log, never the child.
      if (std::fwrite(clean.data(), 1, clean.size(), f_) == clean.size()) std::fflush(f_);
    }
  }
  lines_ += static_cast<int64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
  last_activity_ = Nanos(options_.timer->Now());
}

void ChildLog::LogProgress() const {
  const SteadyTime now = options_.timer->Now();
  const SteadyTime last{std::chrono::nanoseconds(last_activity_.load())};
  log_.Info(running_, log::String("exec_uuid", id_),
            log::Duration("elapsed", RoundToSecond(now - start_)),
            log::Int("log_lines", lines_.load()), log::Duration("idle", RoundToSecond(now - last)));
}

void ChildLog::Close() {
  std::call_once(closed_, [this] {
    if (ticks_) {
      std::lock_guard lock(ticks_->mu);
      ticks_->closed = true;
      if (ticks_->pending != 0) (void)options_.timer->Cancel(ticks_->pending);
    }
    std::lock_guard lock(mu_);
    if (f_ != nullptr) {
      std::fclose(f_);
      f_ = nullptr;
    }
  });
}

std::vector<std::string> ChildLog::Tail(int n) const {
  if (path_.empty() || n <= 0) return {};
  auto f = os::OpenFile(path_, "rb");
  if (!f) return {};
  std::deque<std::string> kept;
  std::string line;
  bool too_long = false;
  char buf[64 * 1024];
  auto keep = [&](std::string l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    kept.push_back(std::move(l));
    if (kept.size() > static_cast<size_t>(n)) kept.pop_front();
  };
  for (size_t got; !too_long && (got = std::fread(buf, 1, sizeof buf, f->get())) > 0;) {
    std::string_view data(buf, got);
    while (!data.empty()) {
      auto nl = data.find('\n');
      line.append(data.substr(0, nl));
      if (line.size() > kMaxTailLine) {
        too_long = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      keep(std::move(line));
      line.clear();
      data.remove_prefix(nl + 1);
    }
  }
  if (!too_long && !line.empty()) keep(std::move(line));
  return {kept.begin(), kept.end()};
}

}  // namespace corvalt::client::dispatch::proc
