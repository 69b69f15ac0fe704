#include "corvalt-client/internal/ios/mount.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/provisioning/provisioning.h"
#include "foundation/os/process.h"

namespace corvalt::client::ios {

namespace fs = std::filesystem;

namespace {

// Tool output goes into log entries cut to this length.
constexpr size_t kMaxLoggedOutput = 4096;

std::string CutOutput(std::string_view s) {
  return std::string(s.substr(0, std::min(s.size(), kMaxLoggedOutput)));
}

bool Has(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

bool ImageDownloadFailed(std::string_view out) {
  return Has(out, "failed downloading image") || Has(out, "not a valid zip file");
}

bool ImageAlreadyMounted(std::string_view out) {
  return Has(out, "DeveloperImage already mounted") ||
         Has(out, "there is already a developer image mounted");
}

bool ImageMountedOK(std::string_view out) {
  return Has(out, "success mounting image") || Has(out, "DeveloperImage mounted successfully");
}

// The first value of a JSON key "err" in the output, "" when there is none.
std::string ErrValue(std::string_view out) {
  static const RE2 re(R"re("err"\s*:\s*"([^"]*))re");
  std::string v;
  if (RE2::PartialMatch(re2::StringPiece(out.data(), out.size()), re, &v)) return v;
  return {};
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The folder an image archive unpacks into: its name less ".zip", or "<name>.unpacked" when it
// has no such ending, so that archive and folder never coincide.
std::string UnpackName(const std::string& name) {
  constexpr std::string_view kZip = ".zip";
  if (name.size() > kZip.size() && name.ends_with(kZip)) {
    return name.substr(0, name.size() - kZip.size());
  }
  return name + ".unpacked";
}

// The files of an unpacked image (path below its folder, size), as unpacking left them.
using ImageFiles = std::map<std::string, uintmax_t>;

ImageFiles ListImageFiles(const std::string& folder) {
  ImageFiles files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    if (it->is_symlink(st_ec) || !it->is_regular_file(st_ec) || st_ec) continue;
    const auto size = it->file_size(st_ec);
    if (st_ec) continue;
    files[fs::relative(it->path(), folder, st_ec).string()] = size;
  }
  return files;
}

// Whether every file unpacking left is still there with its size: a folder removed or cut down
// since (by a clean-up, a user, a full disk) must be fetched again rather than handed to the
// tool.
bool ImageWhole(const std::string& folder, const ImageFiles& files) {
  if (files.empty()) return false;
  for (const auto& [name, size] : files) {
    std::error_code ec;
    const fs::path p = fs::path(folder) / name;
    if (!fs::is_regular_file(fs::symlink_status(p, ec)) || ec) return false;
    if (fs::file_size(p, ec) != size || ec) return false;
  }
  return true;
}

// The image name from its address: the last path segment. Names that would step out of the base
// folder or address it itself are refused before anything is touched.
Result<std::string> ImageName(std::string_view url) {
  auto slash = url.rfind('/');
  std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
  // "..zip" and "...zip" would unpack into the images' folder itself or its parent, which the
  // unpacking replaces whole.
  const std::string unpacked = UnpackName(name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || unpacked == "." || unpacked == "..") {
    return Failf("mount developer image: invalid image name {:?}", name);
  }
  return name;
}

// Serialises the asset-proxy fetch of one image within the process, and remembers what this
// process has already unpacked, so the next device needing the same image uses that folder.
// Mounts from a folder share its lock; unpacking it again owns it, so a folder is never removed
// under a mount that reads it.
class ImageLocks {
 public:
  std::shared_ptr<std::shared_mutex> For(const std::string& folder) {
    std::lock_guard lock(mu_);
    auto& m = locks_[folder];
    if (!m) m = std::make_shared<std::shared_mutex>();
    return m;
  }
  std::optional<ImageFiles> Unpacked(const std::string& folder) {
    std::lock_guard lock(mu_);
    auto it = unpacked_.find(folder);
    if (it == unpacked_.end()) return std::nullopt;
    return it->second;
  }
  void MarkUnpacked(const std::string& folder, ImageFiles files) {
    std::lock_guard lock(mu_);
    unpacked_[folder] = std::move(files);
  }
  void Forget(const std::string& folder) {
    std::lock_guard lock(mu_);
    unpacked_.erase(folder);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::shared_mutex>> locks_;
  std::map<std::string, ImageFiles> unpacked_;
};

ImageLocks& Images() {
  static ImageLocks* images = new ImageLocks();
  return *images;
}

Status MountViaAssetProxy(const Context& ctx, const CLI& cli, const log::Logger& logger,
                          const MountSettings& s, const std::string& base, const std::string& udid,
                          std::string_view auto_output) {
  const std::string url = ExtractDevImageURL(auto_output, s.dev_image_host);
  if (url.empty())
    return Failf("mount developer image: cannot parse download url from go-ios output");
  auto name = ImageName(url);
  if (!name) return Fail(name.error());
  const std::string proxied = ProxyImageURL(url, s.dev_image_host, s.asset_proxy_url);
  logger.Info("ios: downloading developer image via asset proxy", log::String("udid", udid),
              log::String("url", proxied));
  const std::string archive = (fs::path(base) / *name).string();
  const std::string unpacked = (fs::path(base) / UnpackName(*name)).string();
  auto lock_of_image = Images().For(unpacked);
  auto ready = [&] {
    auto files = Images().Unpacked(unpacked);
    return files && ImageWhole(unpacked, *files);
  };
  std::shared_lock reading(*lock_of_image);
  if (!ready()) {
    reading.unlock();
    {
      std::unique_lock writing(*lock_of_image);
      if (!ready()) {
        if (Images().Unpacked(unpacked)) {
          logger.Info("ios: unpacked developer image missing or incomplete; fetching it again",
                      log::String("udid", udid), log::String("folder", unpacked));
          Images().Forget(unpacked);
        }
        if (s.http == nullptr) {
          return Failf("download developer image via asset proxy: no HTTP client");
        }
        auto dl = ctx.WithTimeout(kMountTimeout);
        auto st =
            s.http->DownloadFile(dl.ctx, proxied, archive, (fs::path(base) / "cache").string());
        dl.cancel();
        if (!st) return Fail(Error::Wrap(st.error(), "download developer image via asset proxy"));
        auto root = Unzip(archive, unpacked);
        if (!root) return Fail(Error::Wrap(root.error(), "extract developer image"));
        Images().MarkUnpacked(unpacked, ListImageFiles(unpacked));
      }
    }
    reading.lock();
  }
  const std::string restore = (fs::path(unpacked) / "Restore").string();
  auto r =
      cli.RunCombined(ctx, kMountTimeout, {"--udid", udid, "image", "mount", "--path", restore});
  auto st = ReportMountResult(logger, udid, r.output, r.status, "asset-proxy");
  // A folder the tool could not mount from is unpacked afresh next time, whether the tool
  // failed to run or answered with an error of its own.
  if (!st) Images().Forget(unpacked);
  return st;
}

bool LibimobiledeviceMount(const Context& ctx, const CLI& cli, const log::Logger& logger,
                           const std::string& folder, const std::string& udid) {
  if (cli.ImageMounter().empty()) return false;
  logger.Info("ios: attempting developer image mount via libimobiledevice",
              log::String("udid", udid));
  const char* current = std::getenv("PATH");
  // The mounter finds its own libraries and helpers beside it first.
  std::string path = "PATH=" + fs::path(cli.ImageMounter()).parent_path().string() + ":" +
                     (current ? current : "");
  auto r = RunProgram(ctx, kMountTimeout,
                      {.program = cli.ImageMounter(),
                       .args = {"-u", udid, "-t", "Personalized", folder},
                       .env = {path}},
                      Capture::kCombined);
  if (IsImageMounted(ctx, cli, udid)) {
    logger.Info("ios: developer image mounted", log::String("udid", udid),
                log::String("source", "libimobiledevice"));
    return true;
  }
  std::vector<log::Field> fields{log::String("udid", udid)};
  if (!r.status) fields.push_back(log::Err(r.status.error()));
  fields.push_back(log::String("output", CutOutput(r.output)));
  logger.Warn("ios: libimobiledevice mount attempt failed", fields);
  return false;
}

bool CoreDeviceMount(const Context& ctx, const CLI& cli, const log::Logger& logger,
                     const std::string& udid) {
  const std::string xcrun = os::LookPath("xcrun");
  if (xcrun.empty()) return false;
  auto found = RunProgram(ctx, kXcrunFindTimeout,
                          {.program = xcrun, .args = {"--find", "devicectl"}}, Capture::kStdout);
  if (!found.status) return false;
  logger.Info("ios: attempting developer image mount via Xcode CoreDevice",
              log::String("udid", udid));
  auto r = RunProgram(
      ctx, kMountTimeout,
      {.program = xcrun, .args = {"devicectl", "device", "info", "details", "--device", udid}},
      Capture::kCombined);
  if (!r.status) {
    logger.Warn("ios: CoreDevice mount attempt failed", log::String("udid", udid),
                log::Err(r.status.error()), log::String("output", CutOutput(r.output)));
    return false;
  }
  if (IsImageMounted(ctx, cli, udid)) {
    logger.Info("ios: developer image mounted", log::String("udid", udid),
                log::String("source", "coredevice"));
    return true;
  }
  logger.Warn("ios: CoreDevice ran but developer image still not mounted",
              log::String("udid", udid));
  return false;
}

}  // namespace

std::string DevImageBaseDir(const std::string& data_dir) {
  return (fs::path(datadir::Resolve(data_dir).CacheDir) / "ios-developer-images").string();
}

std::string ExtractDevImageURL(std::string_view output, std::string_view host) {
  const std::string h = RE2::QuoteMeta(re2::StringPiece(host.data(), host.size()));
  const RE2 json_form("\"url\":\"(https://" + h + "/[^\"]+)");
  const RE2 log_form("downloading '(https://" + h + "/[^']+)");
  const re2::StringPiece in(output.data(), output.size());
  std::string url;
  if (RE2::PartialMatch(in, json_form, &url)) return url;
  if (RE2::PartialMatch(in, log_form, &url)) return url;
  return {};
}

std::string ProxyImageURL(std::string_view url, std::string_view host, std::string_view proxy) {
  const std::string from = "https://" + std::string(host);
  auto at = url.find(from);
  if (at == std::string_view::npos) return std::string(url);
  while (!proxy.empty() && proxy.back() == '/') proxy.remove_suffix(1);
  return std::string(url.substr(0, at)) + std::string(proxy) + "/ios_dev_image" +
         std::string(url.substr(at + from.size()));
}

Status ReportMountResult(const log::Logger& logger, const std::string& udid,
                         const std::string& output, const Status& run, std::string_view source) {
  if (Has(output, "PairingDialogResponsePending")) {
    logger.Warn("ios: developer image mount needs device trust (accept the pairing dialog)",
                log::String("udid", udid), log::String("output", CutOutput(output)));
    return Failf("mount developer image: device trust pending");
  }
  if (Has(output, "DeviceLocked")) {
    logger.Warn("ios: developer image mount blocked, device is locked", log::String("udid", udid),
                log::String("output", CutOutput(output)));
    return Failf("mount developer image: device locked");
  }
  if (ImageAlreadyMounted(output)) {
    logger.Info("ios: developer image already mounted", log::String("udid", udid));
    return Ok();
  }
  if (ImageMountedOK(output)) {
    logger.Info("ios: developer image mounted", log::String("udid", udid),
                log::String("source", source));
    return Ok();
  }
  std::vector<log::Field> fields{log::String("udid", udid)};
  if (!run) fields.push_back(log::Err(run.error()));
  fields.push_back(log::String("output", CutOutput(output)));
  logger.Warn("ios: developer image mount failed", fields);
  if (!run) return Fail(Error::Wrap(run.error(), "mount developer image"));
  std::string why = ErrValue(output);
  if (why.empty()) why = "developer image not mounted";
  return Failf("mount developer image: {}", why);
}

Result<std::string> Unzip(const std::string& archive, const std::string& target) {
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return Failf("remove {}: {}", target, ec.message());
  // The project's extractor: entries stay inside, no writing through links, no link leading
  // out, bounded size; a single top folder's content becomes the target's.
  if (auto st = provisioning::ExtractZip(archive, target); !st) return Fail(st.error());
  return target;
}

std::string PersonalizedRestoreDir(const std::string& base_dir, std::string_view auto_output,
                                   std::string_view host) {
  std::vector<fs::path> candidates;
  if (auto url = ExtractDevImageURL(auto_output, host); !url.empty()) {
    if (auto name = ImageName(url)) {
      candidates.push_back(fs::path(base_dir) / UnpackName(*name) / "Restore");
    }
  }
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base_dir, ec)) {
    std::error_code dec;
    if (e.is_directory(dec) && fs::is_directory(e.path() / "Restore", dec)) {
      found.push_back(e.path() / "Restore");
    }
  }
  std::sort(found.begin(), found.end());
  candidates.insert(candidates.end(), found.begin(), found.end());
  for (const auto& c : candidates) {
    if (IsRegularFile(c / "BuildManifest.plist")) return c.string();
  }
  return {};
}

MountSettings MountSettingsFor(const config::Config& cfg) {
  MountSettings s;
  s.data_dir = cfg.DataDir;
  s.asset_proxy_url = cfg.AssetProxyURL;
  if (!cfg.IOSDevImageHost.empty()) s.dev_image_host = cfg.IOSDevImageHost;
  if (!cfg.IOSDevImageLabel.empty()) s.dev_image_label = cfg.IOSDevImageLabel;
  return s;
}

bool IsImageMounted(const Context& ctx, const CLI& cli, const std::string& udid) {
  auto r = cli.RunCombined(ctx, kImageListTimeout, {"--udid", udid, "image", "list"});
  return r.status.has_value() && Has(r.output, "\"signature\"");
}

Status MountIfNeeded(const Context& ctx, const CLI& cli, const log::Logger& logger,
                     const MountSettings& s, const std::string& udid) {
  const std::string base = DevImageBaseDir(s.data_dir);
  logger.Info("ios: mounting developer image", log::String("udid", udid));
  auto automatic =
      cli.RunCombined(ctx, kMountTimeout, {"--udid", udid, "image", "auto", "--basedir", base});
  const std::string& out = automatic.output;
  if (auto url = ExtractDevImageURL(out, s.dev_image_host);
      !url.empty() && Has(out, "downloading image")) {
    logger.Info("ios: developer image downloaded", log::String("udid", udid),
                log::String("url", url));
  }
  Status result;
  if (!s.asset_proxy_url.empty() && ImageDownloadFailed(out)) {
    logger.Info(fmt::format("ios: {} download blocked, fetching developer image via asset proxy",
                            s.dev_image_label),
                log::String("udid", udid));
    result = MountViaAssetProxy(ctx, cli, logger, s, base, udid, out);
  } else {
    result = ReportMountResult(logger, udid, out, automatic.status, s.dev_image_label);
  }
  if (result) return result;
  if (auto dir = PersonalizedRestoreDir(base, out, s.dev_image_host);
      !dir.empty() && LibimobiledeviceMount(ctx, cli, logger, dir, udid)) {
    return Ok();
  }
  if (CoreDeviceMount(ctx, cli, logger, udid)) return Ok();
  return result;
}

}  // namespace corvalt::client::ios
