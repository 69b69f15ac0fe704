#include "corvalt-client/internal/notify/notify.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/notify/embedded.h"
#include "foundation/base/context.h"
#include "foundation/os/run.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::notify {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTitlePrefix = "Corvalt Agent: ";
constexpr std::string_view kIconName = "corvalt-agent-logo.png";

}  // namespace

std::string_view LogoPNG() { return BuiltinFiles().at("logo.png"); }

std::string Noun(const devices::Device& d) {
  if (!d.IsEmulator) return "Device";
  return d.OSName == "IOS" ? "Simulator" : "Emulator";
}

std::string Label(const devices::Device& d) { return d.Name.empty() ? d.UniqueID : d.Name; }

Manager::Manager(bool headless, log::Logger logger, Options options)
    : headless_(headless), log_(std::move(logger)), options_(std::move(options)) {}

Manager::~Manager() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
}

void Manager::Wait() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  // Joined, not dropped: a dropped task is asked to stop, which ends its notification at once.
  for (auto& t : tasks) t.thread.join();
}

void Manager::DeviceConnected(const devices::Device& d) {
  Notify(Noun(d) + " connected", Label(d));
}

void Manager::DeviceDisconnected(const devices::Device& d) {
  Notify(Noun(d) + " disconnected", Label(d));
}

void Manager::Notify(const std::string& title, const std::string& body) {
  if (headless_) {
    log_.Info("notification", log::String("title", title), log::String("body", body));
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, title, body, done](std::stop_token stop) {
    Show(stop, title, body);
    done->store(true);
  });
  std::vector<Task> finished;
  std::lock_guard lock(mu_);
  // Tasks that have ended are joined here, so a long-lived manager keeps no list of old ones.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back(Task{std::move(thread), std::move(done)});
}

Result<std::string> Manager::IconPath() {
  std::lock_guard lock(mu_);
  if (!icon_path_.empty()) return icon_path_;
  std::error_code ec;
  fs::path dir =
      options_.icon_dir.empty() ? fs::temp_directory_path(ec) : fs::path(options_.icon_dir);
  if (ec) return Failf("icon folder: {}", ec.message());
  fs::create_directories(dir, ec);
  if (ec) return Failf("create {}: {}", dir.string(), ec.message());
  const fs::path path = dir / kIconName;
  if (auto st = os::WriteFileAtomic(path, LogoPNG(), fs::perms(0644)); !st) return Fail(st.error());
  icon_path_ = path.string();
  return icon_path_;
}

void Manager::Show(std::stop_token stop, const std::string& title, const std::string& body) {
  log_.Debug("showing desktop notification", log::String("title", title),
             log::String("body", body));
  auto fail = [&](const Error& err) {
    log_.Debug("desktop notification failed", log::String("title", title), log::Err(err));
  };
  auto icon = IconPath();
  if (!icon) return fail(icon.error());
  // Title and body come from the device (its name): "--" keeps a text that begins with a dash
  // from being read as an option.
  // The manager's stop request ends the run like its time limit. What the program prints is of
  // no interest: nothing of it is kept.
  auto run = Context::Background().WithCancel();
  std::stop_callback on_stop(stop, run.cancel);
  os::RunOutput out;
  const Status st =
      os::RunWithLimit(run.ctx,
                       {.process = {.program = options_.program,
                                    .args = {"--app-name=Corvalt Agent", "--icon=" + *icon, "--",
                                             std::string(kTitlePrefix) + title, body},
                                    .stderr_mode = os::Stdio::kNull},
                        .limit = options_.timeout,
                        .max_output = 0,
                        .keep_cut = true},
                       out);
  if (!st) {
    if (st.error().Is(kErrDeadlineExceeded) || st.error().Is(kErrCanceled)) {
      return fail(Error::New(fmt::format("{}: did not finish in time", options_.program)));
    }
    return fail(st.error());
  }
  if (!out.status.Success()) {
    return fail(Error::New(fmt::format("{}: {}", options_.program, out.status.String())));
  }
}

std::shared_ptr<Manager> New(const config::Config& cfg, const log::Logger& logger) {
  Options options;
  options.icon_dir = datadir::Resolve(cfg.DataDir).TempDir;
  return std::make_shared<Manager>(cfg.IsHeadless || cfg.IsDocker, logger, std::move(options));
}

}  // namespace corvalt::client::notify
