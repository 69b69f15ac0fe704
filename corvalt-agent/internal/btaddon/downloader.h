// On-demand download of add-on bundles into the shared add-on cache: one folder (slot) per
// bundle version, named by its modified hash and holding "index.mjs". Concurrent fetches of one
// version share one download; a version the server reported gone (404, 410) is not asked for
// again during the run; a download lands in a temporary file and appears only by a rename, so a
// failed one leaves nothing behind. Before each download the cache is trimmed towards its cap,
// oldest slots first, sparing those touched within the last minute (another fetch may be
// filling or reading them).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvalt-agent/internal/btaddon/btaddon.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::net {
class Client;
}

namespace corvalt::agent::btaddon {

// Largest bundle accepted (a body of exactly this size is fine).
inline constexpr int64_t kMaxBundleBytes = 128LL << 20;
// Cache cap unless CV_BT_ADDON_CACHE_MAX_BYTES says otherwise.
inline constexpr int64_t kDefaultCacheMaxBytes = 500LL << 20;
// Slots touched more recently than this are never evicted.
inline constexpr std::chrono::seconds kEvictionGrace{60};

// CV_BT_ADDON_CACHE_MAX_BYTES as a decimal 64-bit number above 0, else the default cap.
int64_t MaxBytesFromEnv();

// Keeps the cache folder near its cap. Evictions are serialised by one lock.
class CacheManager {
 public:
  CacheManager(std::filesystem::path root, int64_t max_bytes, log::Logger logger);

  // Fails only when the cache root exists but cannot be listed; every other problem is logged
  // and leaves the slot in place.
  Status EvictIfNeeded();

  int64_t MaxBytes() const { return max_bytes_; }

 private:
  const std::filesystem::path root_;
  const int64_t max_bytes_;
  const log::Logger logger_;
  std::mutex mu_;
};

// Joins concurrent calls for one key: the first caller runs the work, later callers wait for it
// and receive its result.
class FetchGroup {
 public:
  Result<std::string> Do(const std::string& key, const std::function<Result<std::string>()>& fn);
  // Callers sharing the call for `key` that is in progress (0 when none is).
  size_t Callers(const std::string& key) const;

 private:
  struct Call {
    bool done = false;
    size_t callers = 1;
    std::optional<Result<std::string>> result;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

struct DownloaderOptions {
  // The process's shared client; a client without a time-out of its own is made when empty.
  std::shared_ptr<net::Client> http;
  // 0: MaxBytesFromEnv().
  int64_t max_cache_bytes = 0;
};

class Downloader {
 public:
  Downloader(std::filesystem::path cache_root, log::Logger logger, DownloaderOptions options = {});

  // The local path of the bundle of `entry` (only its name, classes path and modified hash are
  // used), downloading it when the cache lacks it. The modified hash names the cache folder, so
  // anything but plain hexadecimal is refused; bundles come over https (plain http only from a
  // loopback address), and a redirect from https may lead to https only.
  Result<std::string> Fetch(const Context& ctx, const Entry& entry);

  const std::filesystem::path& CacheRoot() const { return cache_root_; }
  CacheManager& Cache() { return cache_; }
  // For tests: how many callers share the fetch of `modified_hash` in progress.
  size_t JoinedCallers(const std::string& modified_hash) const {
    return group_.Callers(modified_hash);
  }

 private:
  Result<std::string> FetchOnce(const Context& ctx, const Entry& entry);
  Status Download(const Context& ctx, const Entry& entry, const std::filesystem::path& slot,
                  const std::filesystem::path& target);
  std::optional<Error> Remembered(const std::string& hash) const;

  const std::filesystem::path cache_root_;
  const log::Logger logger_;
  std::shared_ptr<net::Client> http_;
  CacheManager cache_;
  FetchGroup group_;
  mutable std::mutex mu_;
  std::map<std::string, Error> gone_;  // modified hash -> the 404/410 error
};

// Convenience constructor matching the other packages' New... functions.
std::unique_ptr<Downloader> NewDownloader(std::filesystem::path cache_root, log::Logger logger,
                                          DownloaderOptions options = {});

}  // namespace corvalt::agent::btaddon
