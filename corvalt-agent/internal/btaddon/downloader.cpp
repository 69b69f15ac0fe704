#include "corvalt-agent/internal/btaddon/downloader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "corvalt-agent/pkg/util/util.h"
#include "foundation/base/strings.h"
#include "foundation/net/client.h"
#include "foundation/net/loopback.h"
#include "foundation/os/file.h"

namespace corvalt::agent::btaddon {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundleFile = "index.mjs";
constexpr std::string_view kTempPrefix = ".download-";
// One byte over the cap is read to tell "exactly the cap" from "too large".
constexpr int64_t kReadLimit = kMaxBundleBytes + 1;
// Longer than any digest a platform would use as a version key.
constexpr size_t kMaxHashLength = 128;

Error FsError(const std::error_code& ec) { return Error::New(ec.message()); }

// The hash becomes a folder name under the cache root: only plain hexadecimal cannot name
// anything but a direct child of it.
bool IsPlainHex(std::string_view s) {
  if (s.empty() || s.size() > kMaxHashLength) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool IsHTTPS(std::string_view url) {
  auto scheme_end = url.find("://");
  return scheme_end != std::string_view::npos && ToLower(url.substr(0, scheme_end)) == "https";
}

// Bundles are code the runner executes: they come over TLS. Plain HTTP is allowed only from the
// machine itself, where test servers run.
Status CheckBundleURL(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return Failf("unsupported bundle URL {}", Quote(net::RedactURL(url)));
  std::string scheme = ToLower(url.substr(0, scheme_end));
  if (scheme == "https") return Ok();
  if (scheme == "http") {
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view host = rest;
    if (StartsWith(host, "[")) {
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    // A name that merely starts like a loopback address ("127.evil.example") is looked up
    // like any other and may lead anywhere.
    if (net::IsLoopbackHost(host)) return Ok();
  }
  return Failf("bundle URL must use https: {}", net::RedactURL(url));
}

// Removes the temporary file on every way out unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    Close();
    if (!kept_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Status Open() {
    // "x": fail rather than reuse a file that happens to have this name.
    auto f = os::OpenFile(path_, "wbx");
    if (!f) return Fail(FsError(std::error_code(errno, std::generic_category())));
    file_ = f->release();
    return Ok();
  }
  Status Write(const char* data, size_t n) {
    if (std::fwrite(data, 1, n, file_) != n) {
      return Fail(FsError(std::error_code(errno, std::generic_category())));
    }
    return Ok();
  }
  Status Close() {
    if (file_ == nullptr) return Ok();
    int rc = std::fclose(file_);
    file_ = nullptr;
    if (rc != 0) return Fail(FsError(std::error_code(errno, std::generic_category())));
    return Ok();
  }
  void Keep() { kept_ = true; }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
  std::FILE* file_ = nullptr;
  bool kept_ = false;
};

std::string FormatMTime(std::chrono::system_clock::time_point t) {
  return log::FormatTime(t, log::TimeLayout::kRfc3339);
}

}  // namespace

int64_t MaxBytesFromEnv() {
  const char* v = std::getenv("CV_BT_ADDON_CACHE_MAX_BYTES");
  if (v == nullptr) return kDefaultCacheMaxBytes;
  std::string_view s(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return kDefaultCacheMaxBytes;
  return n;
}

CacheManager::CacheManager(fs::path root, int64_t max_bytes, log::Logger logger)
    : root_(std::move(root)), max_bytes_(max_bytes), logger_(std::move(logger)) {}

Status CacheManager::EvictIfNeeded() {
  std::lock_guard lock(mu_);
  struct Slot {
    fs::path path;
    int64_t bytes = 0;
    std::chrono::system_clock::time_point mtime{};  // the epoch when the slot holds no file
  };

  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec == std::errc::no_such_file_or_directory) return Ok();
  if (ec) return Fail(Error::Wrap(FsError(ec), fmt::format("cache: scan root {}", root_.string())));

  std::vector<Slot> slots;
  int64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // Plain files beside the slots (and links) are not slots.
    if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
    Slot slot{.path = it->path()};
    std::error_code wec;
    for (fs::recursive_directory_iterator w(slot.path, wec), end; !wec && w != end;
         w.increment(wec)) {
      std::error_code fec;
      if (!w->is_regular_file(fec) || fec) continue;
      auto size = w->file_size(fec);
      if (fec) {
        wec = fec;
        break;
      }
      auto mtime = w->last_write_time(fec);
      if (fec) {
        wec = fec;
        break;
      }
      slot.bytes += static_cast<int64_t>(size);
      slot.mtime =
          std::max(slot.mtime, std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                   std::chrono::file_clock::to_sys(mtime)));
    }
    if (wec) {
      logger_.Warn("cache: failed to stat slot, leaving in place",
                   log::String("slot", slot.path.string()), log::Err(FsError(wec)));
      continue;
    }
    total += slot.bytes;
    slots.push_back(std::move(slot));
  }

  if (total <= max_bytes_) return Ok();
  std::sort(slots.begin(), slots.end(),
            [](const Slot& a, const Slot& b) { return a.mtime < b.mtime; });
  auto recent = std::chrono::system_clock::now() - kEvictionGrace;
  for (const auto& slot : slots) {
    if (total <= max_bytes_) break;
    if (slot.mtime > recent) {
      logger_.Debug("cache: skipping recently-touched slot",
                    log::String("slot", slot.path.string()),
                    log::String("mtime", FormatMTime(slot.mtime)));
      continue;
    }
    std::error_code rec;
    fs::remove_all(slot.path, rec);
    if (rec) {
      logger_.Warn("cache: failed to evict slot, leaving in place",
                   log::String("slot", slot.path.string()), log::Err(FsError(rec)));
      continue;
    }
    logger_.Info("cache: evicted slot", log::String("slot", slot.path.string()),
                 log::Int("bytes", slot.bytes), log::String("mtime", FormatMTime(slot.mtime)));
    total -= slot.bytes;
  }
  return Ok();
}

Result<std::string> FetchGroup::Do(const std::string& key,
                                   const std::function<Result<std::string>()>& fn) {
  std::unique_lock lock(mu_);
  if (auto it = calls_.find(key); it != calls_.end()) {
    auto call = it->second;
    ++call->callers;
    cv_.notify_all();
    cv_.wait(lock, [&] { return call->done; });
    return *call->result;
  }
  auto call = std::make_shared<Call>();
  calls_[key] = call;
  lock.unlock();
  auto result = fn();
  lock.lock();
  call->result = result;
  call->done = true;
  calls_.erase(key);
  cv_.notify_all();
  return result;
}

size_t FetchGroup::Callers(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(key);
  return it == calls_.end() ? 0 : it->second->callers;
}

Downloader::Downloader(fs::path cache_root, log::Logger logger, DownloaderOptions options)
    : cache_root_(std::move(cache_root)),
      logger_(std::move(logger)),
      http_(options.http ? std::move(options.http) : std::make_shared<net::Client>()),
      cache_(cache_root_, options.max_cache_bytes > 0 ? options.max_cache_bytes : MaxBytesFromEnv(),
             logger_) {}

std::unique_ptr<Downloader> NewDownloader(fs::path cache_root, log::Logger logger,
                                          DownloaderOptions options) {
  return std::make_unique<Downloader>(std::move(cache_root), std::move(logger), std::move(options));
}

std::optional<Error> Downloader::Remembered(const std::string& hash) const {
  std::lock_guard lock(mu_);
  auto it = gone_.find(hash);
  if (it == gone_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> Downloader::Fetch(const Context& ctx, const Entry& entry) {
  if (entry.modified_hash.empty()) return Failf("btaddon: entry missing modifiedHash");
  if (entry.classes_path.empty()) return Failf("btaddon: entry missing classesPath");
  if (!IsPlainHex(entry.modified_hash)) {
    return Failf("btaddon: invalid modifiedHash {}", Quote(entry.modified_hash));
  }
  if (auto err = Remembered(entry.modified_hash)) return Fail(*err);
  // The caller that starts the fetch lends it its context; joined callers only wait.
  return group_.Do(entry.modified_hash, [&] { return FetchOnce(ctx, entry); });
}

Result<std::string> Downloader::FetchOnce(const Context& ctx, const Entry& entry) {
  fs::path slot = cache_root_ / entry.modified_hash;
  fs::path target = slot / kBundleFile;
  std::error_code ec;
  auto st = fs::status(target, ec);
  if (!ec && fs::exists(st)) {
    // A fresh time keeps the slot out of the next eviction.
    std::error_code tec;
    fs::last_write_time(target, fs::file_time_type::clock::now(), tec);
    return target.string();
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Error::Wrap(FsError(ec), "btaddon: stat bundle"));
  }
  (void)cache_.EvictIfNeeded();  // a full cache never stops a fetch
  if (auto s = Download(ctx, entry, slot, target); !s) return Fail(s.error());
  return target.string();
}

Status Downloader::Download(const Context& ctx, const Entry& entry, const fs::path& slot,
                            const fs::path& target) {
  std::error_code ec;
  fs::create_directories(slot, ec);
  if (ec) return Fail(Error::Wrap(FsError(ec), "btaddon: mkdir cache"));

  TempFile temp(slot / (std::string(kTempPrefix) + util::GenerateRequestID()));
  if (auto s = temp.Open(); !s) return Fail(Error::Wrap(s.error(), "btaddon: create temp"));

  if (auto s = CheckBundleURL(entry.classes_path); !s) {
    return Fail(Error::Wrap(s.error(), "btaddon: new request"));
  }
  net::ClientRequest req{.method = "GET", .url = entry.classes_path};
  // A redirect may not lower the scheme: a bundle asked for over TLS comes over TLS to the end,
  // or any server on the way could hand out code in the clear. Plain http is only ever asked
  // for on this machine (checked above), where redirects stay as they are.
  if (IsHTTPS(entry.classes_path)) req.redirect_protocols = "https";
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) {
    return Fail(
        Error::Wrap(resp.error(), fmt::format("btaddon: get bundle {}", Quote(entry.name))));
  }
  if (resp->status < 200 || resp->status > 299) {
    Error err = Error::New(fmt::format("btaddon: get bundle {}: {} {}", Quote(entry.name),
                                       resp->status, net::StatusText(resp->status)));
    if (resp->status == 404 || resp->status == 410) {
      std::lock_guard lock(mu_);
      gone_.emplace(entry.modified_hash, err);
    }
    return Fail(err);
  }

  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  auto& body = resp->Body();
  while (total < kReadLimit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), kReadLimit - total));
    auto n = body.Read(buf.data(), want);
    if (!n) return Fail(Error::Wrap(n.error(), "btaddon: copy body"));
    if (*n == 0) break;
    if (auto s = temp.Write(buf.data(), *n); !s) {
      return Fail(Error::Wrap(s.error(), "btaddon: copy body"));
    }
    total += static_cast<int64_t>(*n);
  }
  if (total >= kReadLimit) {
    return Failf("btaddon: bundle {} exceeds max size {} bytes", Quote(entry.name),
                 kMaxBundleBytes);
  }
  if (auto s = temp.Close(); !s) return Fail(Error::Wrap(s.error(), "btaddon: close temp"));
  fs::rename(temp.Path(), target, ec);
  if (ec) return Fail(Error::Wrap(FsError(ec), "btaddon: atomic rename"));
  temp.Keep();
  return Ok();
}

}  // namespace corvalt::agent::btaddon
