// The hand-over of the client's own upgrade: the module "upgrade-checker" asks the web
// application every minute whether a newer agent is offered and, when one is, downloads the
// platform's upgrade manager, checks that our publisher signed it, writes its configuration,
// drains the machine and starts the manager as an independent program that does the rest. The
// client never replaces itself. Also the relay through which the manager's status reports reach
// the web application (the control server's "/agent/upgrade-status").
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/lifecycle/timer.h"
#include "corvalt-client/internal/module/module.h"
#include "foundation/base/backoff.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::client::httpclient {
class Client;
}
namespace corvalt::client::webapp {
class Client;
}

namespace corvalt::client::upgrade {

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr char kModuleName[] = "upgrade-checker";
inline constexpr std::chrono::seconds kCheckInterval{60};
// An offer of the version already running is acted on at most once in this time: a manager that
// failed without upgrading would otherwise be started again every minute.
inline constexpr std::chrono::hours kAttemptCooldown{6};

// Names in the install root ("upgrade" folder) and the data directory.
inline constexpr char kUpgradeFolder[] = "upgrade";
inline constexpr char kManagerProgram[] = "CorvaltAgentUpgradeManager";
inline constexpr char kManagerConfigFile[] = "agent-upgrade-manager-config.yml";
inline constexpr char kAttemptFile[] = "upgrade-attempt.json";
inline constexpr char kClientProgram[] = "corvalt-client";

inline constexpr char kRunningStatus[] = "RUNNING";

// ---- publisher signature of the downloaded manager ----
//
// The platform ships the manager with a signature block appended to the program file:
//
//   <program bytes> | "CVSIGED1" (8 bytes) | length (4 bytes, big-endian, = 64) | signature
//
// where the signature is the Ed25519 signature (RFC 8032, pure) of exactly the program bytes
// before the marker. The block sits at the very end of the file; executables and scripts ignore
// trailing bytes, so the file runs as downloaded. The public key is a PEM "PUBLIC KEY" (SPKI)
// of the publisher of this client, built into the program (CMake value
// CORVALT_UPGRADE_PUBLISHER_PEM); the operator may name another PEM file with
// CV_UPGRADE_PUBLISHER_KEY. Nothing in the install root is trusted: assets and downloads write
// there.
inline constexpr std::string_view kSignatureMarker{"CVSIGED1", 8};
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kSignatureBlockSize = kSignatureMarker.size() + 4 + kEd25519SignatureSize;

extern const Error kErrNoSignature;   // "no signature block"
extern const Error kErrBadSignature;  // "signature does not verify"

// Checks the signature block of the file at `program` against the PEM public key at `key_path`.
Status VerifyPublisherSignature(const std::string& program, const std::string& key_path);
// The same against the PEM text `key_pem`; `key_name` names the key in errors.
Status VerifyPublisherSignaturePEM(const std::string& program, std::string_view key_pem,
                                   const std::string& key_name);
// The publisher key built into this program, as PEM text.
std::string BuiltInPublisherKey();

// ---- the manager's configuration ----

struct ManagerConfig {
  std::string upgrade_package_download_url;
  std::string cv_root_dir;
  std::string cv_data_dir;
  std::string ping_url;
  std::string can_stop_url;
  std::string stop_pid_file_path;
  std::string start_command;
  std::string upgrade_status_update_url;
};

// The configuration for a reply and our own settings; the URLs are routes of our control server
// on the starter port.
ManagerConfig NewManagerConfig(const config::Config& cfg, const datadir::Layout& layout,
                               std::string package_url);
// One "key: value" line per key in fixed order; values quoted only where YAML needs it.
std::string RenderManagerConfig(const ManagerConfig& mc);

// ---- the attempt record ----

struct Attempt {
  std::string version;
  SystemTime at;
};

// RFC 3339 with fractional seconds (trailing zeros dropped) and the local UTC offset.
std::string FormatTime(SystemTime t);
// The reverse of FormatTime (any offset, "Z" for UTC); nullopt for other text.
std::optional<SystemTime> ParseTime(std::string_view text);

// The recorded attempt; a missing or undecodable file counts as none.
std::optional<Attempt> ReadAttempt(const std::string& path);
Status WriteAttempt(const std::string& path, const Attempt& attempt);

// ---- the check loop ----

struct Options {
  // The time of the record and of the cooldown; the system clock by default.
  std::function<SystemTime()> now;
  // The loop's jitter, a number in [0, 1) for each wait; a random source by default.
  std::function<double()> jitter;
  // The timer the loop runs on; the process's shared timer by default.
  std::shared_ptr<lifecycle::Timer> timer;
};

// What the checker reads; `web`, `identity` and `termination` may be absent (no check then, or no
// hand-over).
struct CheckerDeps {
  config::Config cfg;
  log::Logger log;
  std::shared_ptr<webapp::Client> web;
  std::shared_ptr<identity::Service> identity;
  std::shared_ptr<lifecycle::Termination> termination;
};

class Checker final : public module::Module {
 public:
  explicit Checker(CheckerDeps deps, Options options = {});
  ~Checker() override;

  std::string Name() const override { return kModuleName; }
  // Modes "go" and "both".
  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  // Starts the loop on the timer; always succeeds.
  Status Start(const Context& ctx) override;
  // Ends the loop and waits for it until `ctx` ends; always succeeds.
  Status Stop(const Context& ctx) override;

  // One check (the loop's tick).
  void Check(const Context& ctx);
  // Set once a hand-over succeeded; never cleared in this process.
  bool InProgress() const { return in_progress_.load(); }

 private:
  Status HandOver(const Context& ctx, const std::string& package_url,
                  const std::string& manager_url);
  Status VerifyManager(const std::string& program) const;

  Options options_;
  std::atomic<int64_t> interval_ns_{0};
  std::atomic<bool> in_progress_{false};

  const config::Config cfg_;
  const log::Logger log_;
  const std::shared_ptr<webapp::Client> web_;
  const std::shared_ptr<httpclient::Client> http_;
  const std::shared_ptr<identity::Service> identity_;
  const std::shared_ptr<lifecycle::Termination> termination_;
  const datadir::Layout layout_;

  // One check at once, then one after every wait of 0.9 to 1.1 times the interval, on the timer
  // (no thread sleeps through the hours between checks). First to go: cancels and waits for a
  // running check.
  lifecycle::TimerLoop timer_loop_;
};

// The web-application client as the control server's upgrade-status reporter.
std::shared_ptr<control::StatusReporter> NewStatusRelay(std::shared_ptr<webapp::Client> web);

}  // namespace corvalt::client::upgrade
