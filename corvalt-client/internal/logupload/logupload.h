// The module "log-upload": when the platform asks for the machine's logs (the heartbeat fires the
// log-upload trigger), it packs a diagnostics bundle (a zip with a short system description, a
// redacted copy of the configuration, a prioritised selection of the log files and a manifest of
// what was taken and what was left out) and uploads it: to presigned storage and then announced,
// else as a multipart upload to the web application. A bundle rejected as too large is rebuilt
// smaller, and the smaller cap is kept for the life of the process.
//
// The bundle is streamed to disk, one pass per log file, and is private to this user (0600): it
// holds the machine's logs and settings. Only regular files of the logs folder are taken, never
// links, so nothing outside it (the install's key file above all) can reach a bundle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/identity/view.h"
#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "corvalt-client/internal/lifecycle/timer.h"
#include "corvalt-client/internal/module/module.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::client::webapp {
class Client;
}

namespace corvalt::client::httpclient {
class Client;
}

namespace corvalt::client::logupload {

using SysTime = std::chrono::system_clock::time_point;

extern const Error kErrNoPresigned;  // "presigned upload unavailable"
extern const Error kErrTooLarge;     // "upload rejected: body too large"

inline constexpr int64_t kMiB = int64_t{1} << 20;
inline constexpr int64_t kFullCap = 100 * kMiB;
inline constexpr int64_t kSmallCap = 20 * kMiB;
// The multipart road builds its whole request in memory.
inline constexpr int64_t kMultipartCap = 15 * kMiB;
// Room kept under the cap for the manifest and the end of the archive.
inline constexpr int64_t kTailReserve = 256 * 1024;
inline constexpr std::chrono::minutes kCooldown{10};
inline constexpr std::chrono::minutes kUploadLimit{10};
inline constexpr std::chrono::hours kWindow{48};

// One rule of the log selection: a file-name pattern in the logs folder, or a folder under it
// walked with all its subfolders.
struct Tier {
  std::string glob;
  std::string root;
  int max = 0;          // 0 or less: no limit
  bool window = false;  // only files changed within kWindow
  std::string ext;      // the ending walked files must have; empty means ".log"
};
const std::vector<Tier>& LogTiers();

struct Entry {
  std::string path;  // full local path
  std::string arc;   // "logs/" + path relative to the logs folder, with "/"
  int64_t size = 0;
  SysTime mod;
};

struct Skipped {
  std::string path;  // full local path
  int64_t bytes = 0;
  std::string reason;  // "tier-full", "outside-window", "over-budget" or "unreadable"
};

struct BundlePlan {
  std::vector<Entry> planned;
  std::vector<Skipped> skipped;
};

// The selection from `logs_dir` at `now`, tier by tier.
BundlePlan Plan(const std::string& logs_dir, SysTime now);

struct BundleRequest {
  int64_t now_unix = 0;
  int64_t cap = 0;
  std::vector<Entry> planned;
  std::vector<Skipped> skipped;
};

struct BundleResult {
  std::string path;
  int64_t bytes = 0;
  bool truncated = false;
};

// The "config.txt" member: a fixed list of settings with secrets redacted.
std::string RedactedConfig(const config::Config& cfg);
// The address with its user name and password each replaced by "***" (written percent-encoded);
// unchanged when it does not parse or has no user information.
std::string MaskURLCreds(std::string_view url);

class Collector {
 public:
  Collector(config::Config cfg, log::Logger logger, datadir::Layout layout,
            std::function<SysTime()> now = {});
  // Builds "flare-<now_unix>.zip" in the temporary folder.
  Result<BundleResult> BuildAt(const BundleRequest& req) const;

 private:
  config::Config cfg_;
  log::Logger log_;
  datadir::Layout layout_;
  std::function<SysTime()> now_;
};

// Wraps an upload error in kErrTooLarge when it is shaped like a size rejection (413, 502, 504,
// the upload limit running out, a cut connection); anything else comes back unchanged.
Error Classify(const Error& err, bool limit_ran_out);

struct Options {
  // Bundle times and the cooldown; the system clock by default.
  std::function<SysTime()> now;
};

// What the module reads. Without `identity` the machine counts as unregistered (nothing is
// sent); without `trigger` no bundle ever goes out.
struct ModuleDeps {
  config::Config cfg;
  log::Logger log;
  std::shared_ptr<webapp::Client> web;
  std::shared_ptr<identity::View> identity;
  std::shared_ptr<lifecycle::Trigger> trigger;
};

class Module final : public module::Module {
 public:
  explicit Module(ModuleDeps deps, Options options = {});
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "log-upload"; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

  // One attempt, as the trigger runs it (public for tests).
  void RunOnce(const Context& ctx);

 private:
  Status SendAt(const Context& ctx, const BundlePlan& plan, int64_t cap);
  void SendOverMultipart(const Context& ctx, const BundlePlan& plan);
  Result<BundleResult> Build(const BundlePlan& plan, int64_t cap) const;
  void Discard(const std::string& path) const;

  Options opts_;
  const log::Logger log_;
  const std::string logs_dir_;
  const std::unique_ptr<Collector> collector_;
  const std::shared_ptr<webapp::Client> web_;
  const std::shared_ptr<httpclient::Client> http_;
  const std::shared_ptr<identity::View> identity_;
  const std::shared_ptr<lifecycle::Trigger> trigger_;

  // Touched only by the loop task (attempts never overlap).
  SysTime last_{};
  bool have_last_ = false;
  bool downgraded_ = false;

  lifecycle::TimerLoop task_;
};

std::shared_ptr<Module> NewModule(ModuleDeps deps, Options options = {});

}  // namespace corvalt::client::logupload
