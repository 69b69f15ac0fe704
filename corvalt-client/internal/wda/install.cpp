#include "corvalt-client/internal/wda/install.h"

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/ios/cli.h"
#include "foundation/base/strings.h"
#include "foundation/net/client.h"
#include "foundation/net/loopback.h"
#include "foundation/os/file.h"

namespace corvalt::client::wda {

namespace fs = std::filesystem;

namespace {

// Tool output in errors and log entries is cut to this.
constexpr size_t kMaxOutputInError = 4096;

std::string Cut(std::string_view s) {
  return std::string(s.substr(0, std::min(s.size(), kMaxOutputInError)));
}

// A new empty file "wda-<random>.ipa" in `dir`, created exclusively so no one else's file is
// reused.
Result<fs::path> CreateIpaFile(const fs::path& dir) {
  thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    fs::path p = dir / fmt::format("wda-{}.ipa", rng());
    auto f = os::OpenFile(p, "wbx");
    if (f) return p;
    if (errno != EEXIST) return Fail(f.error());
  }
  return Failf("open {}: too many files exist", (dir / "wda-*.ipa").string());
}

// Fetches the IPA into a new file under the temp folder. On success the file is the caller's
// to remove.
Result<fs::path> DownloadIpa(const Context& ctx, const WdaInstallRequest& req,
                             const std::string& cache_dir) {
  const datadir::Layout layout = datadir::Resolve(req.DataDir);
  const fs::path dir = fs::path(layout.TempDir) / "wda-install";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failf("mkdir {}: {}", dir.string(), ec.message());
  fs::permissions(dir, fs::perms(0755), ec);
  auto file = CreateIpaFile(dir);
  if (!file) return Fail(file.error());
  auto fetched = [&]() -> Status {
    if (auto st = CheckIpaURL(req.PresignedURL); !st) return st;
    if (req.HTTP == nullptr) return Failf("no http client");
    return req.HTTP->DownloadFile(ctx, req.PresignedURL, file->string(), cache_dir, kMaxIpaBytes);
  }();
  if (!fetched) {
    fs::remove(*file, ec);
    return Fail(Error::Wrap(fetched.error(), "download wda ipa"));
  }
  return *file;
}

}  // namespace

Status CheckIpaURL(std::string_view url) {
  auto scheme_end = url.find("://");
  std::string scheme =
      scheme_end == std::string_view::npos ? "" : ToLower(url.substr(0, scheme_end));
  if (scheme == "https") return Ok();
  if (scheme == "http") {
    std::string_view rest = url.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    std::string host(authority);
    if (!host.empty() && host.front() == '[') {
      host = host.substr(1, host.find(']') - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
      host = host.substr(0, colon);
    }
    if (net::IsLoopbackHost(host)) return Ok();
  }
  return Failf("refusing wda ipa address {}: https required", net::RedactURL(url));
}

bool RunnerAppPresent(const Context& ctx, const ios::CLI& cli, const std::string& udid) {
  auto out = cli.RunWithTimeout(ctx, kAppsListTimeout, {"apps", "--list", "--udid", udid});
  return out && out->find(kRunnerPresence) != std::string::npos;
}

Status EnsureWdaInstalled(const Context& ctx, const WdaInstallRequest& req) {
  if (req.PresignedURL.empty()) return Failf("missing wda presigned url");
  const std::string& udid = req.UDID;
  const std::string cache_dir =
      (fs::path(datadir::Resolve(req.DataDir).CacheDir) / "downloads").string();

  auto ipa = DownloadIpa(ctx, req, cache_dir);
  if (!ipa) {
    auto mark = req.Marks->Recorded(udid);
    if (mark && RunnerAppPresent(ctx, *req.CLI, udid)) {
      req.Log.Warn("wda: artifact fetch failed, continuing with the installed build",
                   log::String("udid", udid), log::String("artifact", *mark),
                   log::Err(ipa.error()));
      return Ok();
    }
    return Fail(Error::Wrap(ipa.error(), "download wda"));
  }
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove{*ipa};

  std::string validator;
  if (auto v = httpclient::CachedValidator(cache_dir, req.PresignedURL); v) {
    validator = *v;
  } else {
    req.Log.Debug("wda: could not read the artifact validator", log::String("udid", udid),
                  log::Err(v.error()));
  }

  if (RunnerAppPresent(ctx, *req.CLI, udid)) {
    if (validator.empty()) {
      req.Log.Debug("wda: artifact carries no validator, keeping the installed build",
                    log::String("udid", udid));
      return Ok();
    }
    if (req.Marks->Matches(udid, validator)) {
      req.Log.Debug("wda: on-device build matches the artifact, skipping install",
                    log::String("udid", udid), log::String("artifact", validator));
      return Ok();
    }
  }

  req.Log.Info("wda: installing IPA", log::String("udid", udid));
  auto run = req.CLI->RunCombined(ctx, kInstallTimeout,
                                  {"install", "--path", ipa->string(), "--udid", udid});
  if (!run.status) {
    return Fail(Error::WrapWithMessage(
        run.status.error(),
        fmt::format("install wda: {} (output: {})", run.status.error(), Cut(run.output))));
  }
  if (run.output.find("ApplicationVerificationFailed") != std::string::npos) {
    return Failf("install wda: ApplicationVerificationFailed (provisioning profile mismatch)");
  }
  if (auto st = req.Marks->Record(udid, validator); !st) {
    req.Log.Warn("wda: could not record the installed artifact", log::String("udid", udid),
                 log::Err(st.error()));
  }
  req.Log.Info("wda: installed", log::String("udid", udid), log::String("artifact", validator));
  return Ok();
}

Status ReinstallWda(const Context& ctx, const WdaInstallRequest& req) {
  const std::string& udid = req.UDID;
  req.Log.Info("wda: reinstalling WebDriverAgent", log::String("udid", udid));
  auto run = req.CLI->RunCombined(ctx, kUninstallTimeout,
                                  {"uninstall", std::string(kRunnerBundle), "--udid", udid});
  if (!run.status) {
    req.Log.Warn("wda: uninstall before reinstall failed", log::String("udid", udid),
                 log::Err(run.status.error()), log::String("out", Cut(run.output)));
  }
  if (auto st = req.Marks->Forget(udid); !st) {
    req.Log.Warn("wda: could not clear the installed artifact record", log::String("udid", udid),
                 log::Err(st.error()));
  }
  return EnsureWdaInstalled(ctx, req);
}

}  // namespace corvalt::client::wda
