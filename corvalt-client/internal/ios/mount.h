// Developer images: making sure an attached device has one mounted before it is used, by the
// tool's own automatic mount, the same image fetched through the asset proxy, the image mounter
// with a personalized image found locally, or Xcode's device tool, in that order.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/ios/cli.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::client::httpclient {
class Client;
}

namespace corvalt::client::ios {

inline constexpr auto kMountTimeout = std::chrono::seconds(300);
inline constexpr auto kImageListTimeout = std::chrono::seconds(10);
inline constexpr auto kXcrunFindTimeout = std::chrono::seconds(5);

// The host from which the device tool downloads developer images, and the short label that
// names it in log lines; both must match the tool in use.
inline constexpr std::string_view kDefaultDevImageHost = "github.com";
inline constexpr std::string_view kDefaultDevImageLabel = "github";

struct MountSettings {
  std::string data_dir;
  std::string asset_proxy_url;  // may be empty
  std::string dev_image_host = std::string(kDefaultDevImageHost);
  std::string dev_image_label = std::string(kDefaultDevImageLabel);
  // Only for the asset-proxy download; may be null, which fails that way.
  const httpclient::Client* http = nullptr;
};

// The settings the configuration gives (data folder, asset proxy, image host and its label,
// defaults for those left empty); `http` is the caller's to set. Every mount takes these.
MountSettings MountSettingsFor(const config::Config& cfg);

// No error when an image is mounted at the end; else the error of the first way taken.
Status MountIfNeeded(const Context& ctx, const CLI& cli, const log::Logger& logger,
                     const MountSettings& settings, const std::string& udid);

// Whether the device reports a mounted image ("image list" shows a "signature").
bool IsImageMounted(const Context& ctx, const CLI& cli, const std::string& udid);

// The folder "ios-developer-images" in the data directory's cache folder.
std::string DevImageBaseDir(const std::string& data_dir);

// Steps exposed for their tests.
Status ReportMountResult(const log::Logger& logger, const std::string& udid,
                         const std::string& output, const Status& run, std::string_view source);
std::string ExtractDevImageURL(std::string_view output, std::string_view host);
std::string ProxyImageURL(std::string_view url, std::string_view host, std::string_view proxy);
// Unpacks `archive` into `target` (replaced whole) and returns the unpacked root: the single
// top folder's content lands directly in `target`.
Result<std::string> Unzip(const std::string& archive, const std::string& target);
std::string PersonalizedRestoreDir(const std::string& base_dir, std::string_view auto_output,
                                   std::string_view host);

}  // namespace corvalt::client::ios
