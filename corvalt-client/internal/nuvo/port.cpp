// Clearing the way for a start: the program's port, the pid file of an earlier instance, its
// temporary folder and environment, and the tail of its log for error messages.
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/nuvo/nuvo.h"
#include "foundation/base/strings.h"
#include "foundation/net/server.h"
#include "foundation/os/file.h"
#include "foundation/os/process.h"
#include "foundation/os/procinfo.h"
#include "foundation/os/recorded.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::nuvo {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTailBytes = 4096;
constexpr size_t kTailLines = 5;
constexpr char kUnavailable[] = "unavailable";
// File times and process start times are read from different clocks: a process counts as
// started before the pid file was written when it started no later than this after the file.
constexpr auto kStartSlack = std::chrono::seconds(1);

// Whether a TCP listener can be opened on the port of `host` (and is closed again at once).
bool CanListen(const std::string& host, int port) {
  auto l = net::Listener::Listen(host, port);
  return static_cast<bool>(l);
}

}  // namespace

std::string TailLog(const std::string& path) {
  auto file = os::OpenFile(path, "rb");
  if (!file) return kUnavailable;
  std::FILE* f = file->get();
  if (std::fseek(f, 0, SEEK_END) != 0) return kUnavailable;
  const long size = std::ftell(f);
  if (size <= 0) return kUnavailable;
  const long from = size > static_cast<long>(kTailBytes) ? size - static_cast<long>(kTailBytes) : 0;
  if (std::fseek(f, from, SEEK_SET) != 0) return kUnavailable;
  std::string data(static_cast<size_t>(size - from), '\0');
  const size_t n = std::fread(data.data(), 1, data.size(), f);
  if (n == 0 || std::ferror(f)) return kUnavailable;
  data.resize(n);
  std::string_view text = TrimSpace(data);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += " | ";
    out += lines[i];
  }
  return out;
}

std::vector<std::string> RuntimeTmpVars(const std::string& program_dir, const log::Logger& log) {
  const fs::path dir = fs::path(program_dir) / "runtime";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log.Warn("could not create the nuvo runtime dir; leaving extraction in the system temp dir",
             log::String("dir", dir.string()), log::String("error", ec.message()));
    return {};
  }
  // A self-extracting program unpacks itself into "_MEI…" folders there and leaves them behind
  // when it is killed; nothing else in the folder is ours to remove.
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log.Debug("could not read the nuvo runtime dir", log::String("dir", dir.string()),
              log::String("error", ec.message()));
  }
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::error_code type_ec;
    if (!entry.is_directory(type_ec) || entry.is_symlink(type_ec)) continue;
    if (!StartsWith(entry.path().filename().string(), "_MEI")) continue;
    std::error_code rm_ec;
    fs::remove_all(entry.path(), rm_ec);
    if (rm_ec) {
      log.Debug("left a stale nuvo extraction in place", log::String("dir", entry.path().string()),
                log::String("error", rm_ec.message()));
    } else {
      log.Debug("removed a stale nuvo extraction", log::String("dir", entry.path().string()));
    }
  }
  const std::string d = dir.string();
  // TMPDIR as well: that is where programs on this platform look first.
  return {"TMP=" + d, "TEMP=" + d, "TMPDIR=" + d};
}

std::vector<std::string> Agent::NuvoEnv() const {
  std::vector<std::string> env = RuntimeTmpVars(s_.program_dir, log_);
  env.push_back(std::string("CV_DELEGATE_SSL_VALIDATION=") + (s_.delegate_ssl ? "true" : "false"));
  env.push_back("CV_ASSET_PROXY_URL=" + s_.asset_proxy_url);
  return env;
}

bool Agent::ProbeHealth(const Context& ctx, const httpclient::Prober& prober) const {
  auto reply = prober.Get(ctx, s_.base_url + kHealthPath);
  return reply && reply->status == 200;
}

Status Agent::EnsurePortFree(const Context& ctx, const httpclient::Prober& prober) {
  const int port = s_.http_port;
  if (ProbeHealth(ctx, prober)) {
    log_.Warn("another nuvo browser agent is already running; stopping it", log::Int("port", port));
    ReclaimOrphan();
    if (ProbeHealth(ctx, prober)) StopStray();
    bool stopped = false;
    for (int i = 1; i <= kStopProbes; ++i) {
      if (!ProbeHealth(ctx, prober)) {
        stopped = true;
        break;
      }
      if (i == kStopProbes) break;
      if (!Wait(ctx, kStopProbeGap, WaitKind::kStopProbe)) {
        return Fail(ctx.Err().value_or(kErrCanceled));
      }
    }
    if (!stopped) return Fail(ErrStillServing);
  }
  for (int check = 0;; ++check) {
    if (CanListen("0.0.0.0", port) && CanListen("127.0.0.1", port)) return Ok();
    if (check == kPortRetries) break;
    if (!Wait(ctx, kPortCheckGap, WaitKind::kPortCheck)) {
      return Fail(ctx.Err().value_or(kErrCanceled));
    }
  }
  return Failf("still in use after {} checks", kPortRetries);
}

bool Agent::IsRecordedProgram(int pid) const {
  // The process must run the installed program (or the file it replaced since it started)...
  std::error_code ec;
  const std::string program = fs::weakly_canonical(s_.program, ec).string();
  const auto exe = os::ProcessExecutable(pid);
  if (ec || !exe || (*exe != program && *exe != program + " (deleted)")) return false;
  // ...and have started before the pid file was written: a later process with a reused id is
  // not the one the file names.
  const auto started = os::ProcessStartedAt(pid);
  const auto written = os::EntryModTime(s_.pid_file);
  return started && written && *started <= *written + kStartSlack;
}

void Agent::ReclaimOrphan() {
  auto pid = datadir::ReadPid(s_.pid_file);
  if (!pid) return;
  if (*pid > 1 && *pid <= INT_MAX && datadir::IsProcessAlive(*pid)) {
    const int p = static_cast<int>(*pid);
    if (IsRecordedProgram(p)) {
      log_.Warn("stopping the nuvo browser agent recorded in the pid file", log::Int("pid", p));
      const auto start = os::ProcessStartTime(p);
      if (start) {
        auto ended = os::EndRecordedGroup({.pid = p, .start_time = *start}, options_.kill_grace);
        if (!ended) {
          log_.Debug("could not stop the nuvo browser agent recorded in the pid file",
                     log::Int("pid", p), log::Err(ended.error()));
        }
      }
    } else {
      log_.Warn(
          "the nuvo pid file names a process that is not our nuvo browser agent; leaving it "
          "running",
          log::Int("pid", p));
    }
  }
  ClearPidFile();
}

void Agent::WritePidFile(int pid) const {
  if (auto st = os::WriteFileAtomic(s_.pid_file, fmt::format("{}\n", pid),
                                    fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
      !st) {
    log_.Debug("could not write nuvo pid file", log::String("file", s_.pid_file),
               log::Err(st.error()));
  }
}

void Agent::ClearPidFile() const {
  std::error_code ec;
  fs::remove(s_.pid_file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log_.Debug("could not remove nuvo pid file", log::String("error", ec.message()));
  }
}

void Agent::StopStray() const {
  // Something answers as the program does but is not the instance the pid file recorded: it was
  // not started by us (another user's, or one started by hand), so it is left alone and the
  // start waits for the port as for any other holder.
  log_.Warn("a nuvo browser agent not recorded in the pid file serves the port; leaving it running",
            log::Int("port", s_.http_port));
}

void Agent::StopSurvivor() {
  ReclaimOrphan();
  const auto prober = httpclient::Prober::NewProber(kProbeTimeout);
  auto [probe, end_probe] = Context::Background().WithTimeout(kProbeTimeout);
  const bool serving = ProbeHealth(probe, *prober);
  end_probe();
  if (serving) {
    log_.Warn(
        "a nuvo browser agent is still serving after the stop; it was not started by this "
        "client, so it is left running",
        log::Int("port", s_.http_port));
  }
}

}  // namespace corvalt::client::nuvo
