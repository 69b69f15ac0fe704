#include "corvalt-client/internal/upgrade/upgrade.h"

#include <yaml-cpp/yaml.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/mode/mode.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/os/file.h"
#include "foundation/os/process.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::upgrade {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxAttemptBytes = 64 * 1024;

std::string Join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

Status FromErrorCode(const std::error_code& ec, std::string_view what) {
  return Failf("{}: {}", what, ec.message());
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Whether a plain scalar of this text would be read back as something other than a string (a
// boolean, a number or null), so that it must be quoted to stay a string for any YAML reader.
bool ReadsAsNonString(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return true;
  }
  const YAML::Node node(text);
  bool b = false;
  double d = 0;
  int64_t i = 0;
  return YAML::convert<bool>::decode(node, b) || YAML::convert<double>::decode(node, d) ||
         YAML::convert<int64_t>::decode(node, i);
}

}  // namespace

// ---- the manager's configuration ----

ManagerConfig NewManagerConfig(const config::Config& cfg, const datadir::Layout& layout,
                               std::string package_url) {
  const std::string base = fmt::format("https://127.0.0.1:{}", cfg.StarterPort);
  ManagerConfig mc;
  mc.upgrade_package_download_url = std::move(package_url);
  mc.cv_root_dir = cfg.RootDir;
  mc.cv_data_dir = cfg.DataDir;
  mc.ping_url = base + "/health";
  mc.can_stop_url = base + "/can-stop";
  mc.stop_pid_file_path = layout.AgentStarterPidFile;
  mc.start_command = Join(cfg.RootDir, kClientProgram);
  mc.upgrade_status_update_url = base + "/agent/upgrade-status";
  return mc;
}

std::string RenderManagerConfig(const ManagerConfig& mc) {
  const std::pair<const char*, const std::string*> rows[] = {
      {"upgrade-package-download-url", &mc.upgrade_package_download_url},
      {"cv-root-dir", &mc.cv_root_dir},
      {"cv-data-dir", &mc.cv_data_dir},
      {"ping-url", &mc.ping_url},
      {"can-stop-url", &mc.can_stop_url},
      {"stop-pid-file-path", &mc.stop_pid_file_path},
      {"start-command", &mc.start_command},
      {"upgrade-status-update-url", &mc.upgrade_status_update_url},
  };
  std::string out;
  for (const auto& [key, value] : rows) {
    // Every value is a string. The emitter quotes what YAML's syntax needs quoted (": " inside,
    // a leading "#" or "*", ...); text that would read back as a boolean, a number or null is
    // quoted here.
    YAML::Emitter e;
    e << YAML::BeginMap << YAML::Key << key << YAML::Value;
    if (ReadsAsNonString(*value)) e << YAML::DoubleQuoted;
    e << *value << YAML::EndMap;
    out += e.c_str();
    out += '\n';
  }
  return out;
}

// ---- the attempt record ----

std::string FormatTime(SystemTime t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1'000'000'000;
  int64_t nanos = ns_total % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::optional<SystemTime> ParseTime(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int64_t scale = 100'000'000;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t secs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + se - offset;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::optional<Attempt> ReadAttempt(const std::string& path) {
  auto text = os::ReadFile(path, kMaxAttemptBytes);
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("attempt");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  auto v = it->find("version");
  auto at = it->find("at");
  if (v == it->end() || !v->is_string() || at == it->end() || !at->is_string()) {
    return std::nullopt;
  }
  auto when = ParseTime(at->get<std::string>());
  if (!when) return std::nullopt;
  return Attempt{v->get<std::string>(), *when};
}

Status WriteAttempt(const std::string& path, const Attempt& attempt) {
  json::Writer jw;
  jw.BeginObject()
      .Key("attempt")
      .BeginObject()
      .Member("version", attempt.version)
      .Member("at", FormatTime(attempt.at))
      .EndObject()
      .EndObject();
  auto text = jw.Finish();
  if (!text) return Fail(text.error());
  return os::WriteFileAtomic(path, *text, fs::perms::owner_read | fs::perms::owner_write);
}

// ---- the checker ----

namespace {

// 0.9 to 1.1 times `base`, as `r` in [0, 1) says: the wait between two checks.
SteadyClock::duration Jittered(SteadyClock::duration base, double r) {
  return std::chrono::duration_cast<SteadyClock::duration>(base * (0.9 + 0.2 * r));
}

}  // namespace

Checker::Checker(CheckerDeps deps, Options options)
    : options_(std::move(options)),
      cfg_(std::move(deps.cfg)),
      log_(std::move(deps.log)),
      web_(std::move(deps.web)),
      // Downloads go through the web-application client's cloud HTTP client: the one with the
      // download cache, the identifying headers and the egress-proxy selection.
      http_(web_ ? web_->HTTP() : nullptr),
      identity_(std::move(deps.identity)),
      termination_(std::move(deps.termination)),
      layout_(datadir::Resolve(cfg_.DataDir)),
      timer_loop_(options_.timer ? options_.timer : lifecycle::SharedTimer()) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.jitter) {
    options_.jitter = [rng = std::make_shared<std::mt19937_64>(std::random_device{}())] {
      return std::uniform_real_distribution<double>(0.0, 1.0)(*rng);
    };
  }
}

Checker::~Checker() = default;

bool Checker::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon();
}

Status Checker::Start(const Context& ctx) {
  interval_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(kCheckInterval).count());

  timer_loop_.Start(ctx, [this](const Context& c) -> std::optional<lifecycle::TimerLoop::Duration> {
    try {
      Check(c);
    } catch (const std::exception& e) {
      log_.Error("background task crashed", log::String("task", kModuleName),
                 log::String("panic", std::string(e.what())));
      return std::nullopt;
    }
    return Jittered(std::chrono::nanoseconds(interval_ns_.load()), options_.jitter());
  });
  return Ok();
}

Status Checker::Stop(const Context& ctx) {
  timer_loop_.Stop(ctx);
  return Ok();
}

// Against the operator's key when one is named, else the key built into the program. A key file
// in the install root is refused: asset archives and downloads write there, so whoever could
// plant a file there could choose which manager runs.
Status Checker::VerifyManager(const std::string& program) const {
  const std::string& key = cfg_.UpgradePublisherKey;
  if (key.empty()) return VerifyPublisherSignaturePEM(program, BuiltInPublisherKey(), "built in");
  std::error_code ec;
  const fs::path real_key = fs::weakly_canonical(fs::absolute(key, ec), ec);
  const fs::path real_root = fs::weakly_canonical(fs::absolute(cfg_.RootDir, ec), ec);
  if (ec) return Fail(Error::Wrap(FromErrorCode(ec, key).error(), "read publisher key"));
  auto rel = real_key.lexically_relative(real_root);
  if (!cfg_.RootDir.empty() && !rel.empty() && *rel.begin() != "..") {
    return Failf(
        "publisher key {} lies in the install root {}, which downloads write; keep it "
        "elsewhere",
        key, cfg_.RootDir);
  }
  return VerifyPublisherSignature(program, key);
}

void Checker::Check(const Context& ctx) {
  if (in_progress_.load()) return;
  if (!identity_ || !web_ || !identity_->IsRegistered()) return;
  const std::string uuid = identity_->UUID();
  const std::string token = identity_->JWT();
  auto details = web_->FetchUpgradeDetails(ctx, uuid, token, cfg_.AgentVersion, "");
  if (!details) {
    // Also for a deleted agent: deregistering is the heartbeat's decision, not ours.
    log_.Warn("upgrade check failed", log::Err(details.error()));
    return;
  }
  if (!details->UpgradeAvailable) return;
  const std::string& version = details->LatestAgentVersion;
  const std::string record_path = Join(layout_.Root, kAttemptFile);
  if (!version.empty() && version == cfg_.AgentVersion) {
    auto last = ReadAttempt(record_path);
    if (last && last->version == version && options_.now() - last->at < kAttemptCooldown) {
      log_.Info("skipping upgrade to the running version; already attempted",
                log::String("version", version), log::Duration("cooldown", kAttemptCooldown));
      return;
    }
  }
  log_.Info("upgrade available; spawning upgrade-manager", log::String("version", version),
            log::Bool("restarts_starter", details->ShouldUpgradeAgentStarter));
  if (auto st =
          HandOver(ctx, details->UpgradePackageDownloadURL, details->UpgradeManagerDownloadURL);
      !st) {
    log_.Error("spawn upgrade-manager failed", log::Err(st.error()));
    return;
  }
  in_progress_.store(true);
  if (auto st = WriteAttempt(record_path, Attempt{version, options_.now()}); !st) {
    log_.Debug("record upgrade attempt failed", log::Err(st.error()));
  }
  webapp::UpgradeStatusUpdate update{.Status = kRunningStatus,
                                     .Message = "Upgrading to " + version};
  if (auto st = web_->ReportUpgradeStatus(ctx, uuid, token, update); !st) {
    log_.Warn("report upgrade RUNNING failed", log::Err(st.error()));
  }
}

Status Checker::HandOver(const Context& ctx, const std::string& package_url,
                         const std::string& manager_url) {
  const std::string dir = Join(cfg_.RootDir, kUpgradeFolder);
  std::error_code ec;
  // A folder we create gets 0755 whatever the umask; an existing one keeps its bits.
  const bool created = fs::create_directories(dir, ec);
  if (!ec && created) {
    fs::permissions(dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
  }
  if (ec) return Fail(Error::Wrap(FromErrorCode(ec, dir).error(), "create upgrade dir"));

  const std::string program = Join(dir, kManagerProgram);
  if (!http_) return Failf("download upgrade-manager: no cloud HTTP client");
  if (auto st = http_->DownloadFile(ctx, manager_url, program, Join(layout_.CacheDir, "downloads"));
      !st) {
    return Fail(Error::Wrap(st.error(), "download upgrade-manager"));
  }
  fs::permissions(program,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (ec) return Fail(Error::Wrap(FromErrorCode(ec, program).error(), "chmod upgrade-manager"));
  // Only a program our own publisher signed is started: the download address comes from the
  // network, and the manager runs with all of the client's rights.
  if (auto st = VerifyManager(program); !st) {
    fs::remove(program, ec);  // nothing unverified stays runnable in the install root
    return Fail(Error::Wrap(st.error(), "verify upgrade-manager"));
  }

  const std::string config_path = Join(layout_.Root, kManagerConfigFile);
  const std::string yaml = RenderManagerConfig(NewManagerConfig(cfg_, layout_, package_url));
  if (auto st =
          os::WriteFileAtomic(config_path, yaml, fs::perms::owner_read | fs::perms::owner_write);
      !st) {
    return Fail(Error::Wrap(st.error(), "write upgrade config"));
  }

  // From here the run poller takes no new work, so the manager finds the machine draining.
  if (termination_) termination_->Mark();
  os::ProcessOptions po;
  po.program = program;
  po.args = {"--pid-file", layout_.UpgradeManagerPidFile, "--config",
             config_path,  "--delegate-ssl-validation",   cfg_.DelegateSSL ? "true" : "false"};
  po.stdin_mode = os::Stdio::kNull;
  auto pid = os::StartDetached(po);
  if (!pid) {
    if (termination_) termination_->Unmark();
    return Fail(Error::Wrap(pid.error(), "start upgrade-manager"));
  }
  log_.Info("upgrade-manager started", log::Int("pid", *pid));
  return Ok();
}

// ---- the status relay ----

namespace {

class StatusRelay final : public control::StatusReporter {
 public:
  explicit StatusRelay(std::shared_ptr<webapp::Client> web) : web_(std::move(web)) {}
  Status ReportUpgradeStatus(const Context& ctx, const std::string& uuid, const std::string& token,
                             const control::UpgradeStatusUpdate& update) override {
    return web_->ReportUpgradeStatus(
        ctx, uuid, token,
        webapp::UpgradeStatusUpdate{.Status = update.status, .Message = update.message});
  }

 private:
  std::shared_ptr<webapp::Client> web_;
};

}  // namespace

std::shared_ptr<control::StatusReporter> NewStatusRelay(std::shared_ptr<webapp::Client> web) {
  if (!web) return nullptr;
  return std::make_shared<StatusRelay>(std::move(web));
}

}  // namespace corvalt::client::upgrade
