// The install of one asset: download through the cache, checksum, extraction into a staging
// folder that replaces the target, and the executable road with its guard.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/provisioning/provisioning.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::provisioning {

namespace fs = std::filesystem;

namespace {

Error Errno(int err) { return Error::New(std::strerror(err)); }

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Creates `dir` and its missing parents with mode 0755.
Status MkdirAll(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (cur.empty() || part == "/" || part.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::New(fmt::format("mkdir {}: {}", cur.string(), std::strerror(errno))));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Failf("mkdir {}: not a directory", dir.string());
  }
  return Ok();
}

Result<std::string> FileDigest(const std::string& path, const EVP_MD* md) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::Wrap(Errno(errno), fmt::format("read {}", path)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return Fail(Error::Wrap(Error::New("read error"), fmt::format("read {}", path)));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &n);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

}  // namespace

Result<std::string> FileSHA256(const std::string& path) { return FileDigest(path, EVP_sha256()); }

Status VerifySHA512(const std::string& path, const std::string& want) {
  auto got = FileDigest(path, EVP_sha512());
  if (!got) return Fail(got.error());
  if (*got != Lower(want))
    return Failf("sha512 mismatch for {}: want {}, got {}", path, want, *got);
  return Ok();
}

Status VerifySidecarSHA256(const std::string& archive, const std::string& sidecar) {
  std::ifstream in(sidecar, std::ios::binary);
  if (!in) return Fail(Error::Wrap(Errno(errno), "read sha256 sidecar"));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string want;
  ss >> want;
  if (want.empty()) return Failf("empty sha256 sidecar {}", sidecar);
  auto got = FileSHA256(archive);
  if (!got) return Fail(got.error());
  if (*got != Lower(want)) {
    return Failf("sha256 mismatch for {}: want {}, got {}", archive, want, *got);
  }
  return Ok();
}

Status WriteVersion(const std::string& path, const std::string& version,
                    const std::string& packaging) {
  std::string text = "version=" + version + "\n";
  if (!packaging.empty()) text += "packaging=" + packaging + "\n";
  if (auto st = MkdirAll(fs::path(path).parent_path()); !st) {
    return Fail(Error::Wrap(st.error(), "write version file"));
  }
  if (auto st = os::WriteFileAtomic(path, text, fs::perms(0600)); !st) {
    return Fail(Error::Wrap(st.error(), "write version file"));
  }
  return Ok();
}

Status AssertTargetWritable(const Asset& asset) {
  for (const auto& name : asset.RequiredFiles) {
    const std::string path = (fs::path(asset.TargetPath) / name).string();
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      Error cause = Errno(errno);
      return Fail(Error::WrapWithMessage(
          cause, fmt::format("{} is in use; the update retries on the next sync: {}", path,
                             cause.Message())));
    }
    if (::close(fd) != 0) return Fail(Errno(errno));
  }
  return Ok();
}

// --- provisioner's install steps ---

void Provisioner::DropCachedBody(const std::string& url) const {
  if (auto st = httpclient::InvalidateCache(cache_dir_, url); !st) {
    log_.Debug("could not invalidate download cache", log::String("url", url),
               log::Err(st.error()));
  }
}

Status Provisioner::Install(const Context& ctx, const Asset& asset, const Resolved& r) {
  if (!asset.ManifestURL.empty()) return InstallBinary(ctx, asset, r);
  if (auto st = Fetch(ctx, asset, r); !st) return Fail(Error::Wrap(st.error(), "download"));
  if (!asset.VersionFile.empty()) {
    if (auto st = WriteVersion(asset.VersionFile, r.version, asset.Packaging); !st) return st;
  }
  FetchCompanion(ctx, asset, r);
  return Ok();
}

Status Provisioner::Fetch(const Context& ctx, const Asset& asset, const Resolved& r) {
  if (asset.Extract) {
    const std::string archive = (fs::path(cache_dir_) / (asset.Name + ".zip")).string();
    if (auto st = DownloadArchive(ctx, asset, r, archive); !st) return st;
    if (auto st = AssertTargetWritable(asset); !st) return st;
    if (auto st = ExtractZip(archive, asset.TargetPath, limits_); !st) return st;
    if (!asset.CrxToUnpack.empty()) {
      return ExtractZip((fs::path(asset.TargetPath) / asset.CrxToUnpack).string(),
                        (fs::path(asset.TargetPath) / "build").string(), limits_);
    }
    return Ok();
  }
  if (auto st = MkdirAll(fs::path(asset.TargetPath).parent_path()); !st) return st;
  if (!r.sha256URL.empty()) {
    // A checksum offered for the file is checked before the file replaces the installed one.
    const std::string staged = asset.TargetPath + ".download";
    if (auto st = DownloadArchive(ctx, asset, r, staged); !st) return st;
    std::error_code ec;
    fs::rename(staged, asset.TargetPath, ec);
    if (ec) {
      fs::remove(staged, ec);
      return Fail(Error::New(fmt::format("install {}: {}", asset.TargetPath, ec.message())));
    }
  } else if (auto st =
                 http_->DownloadFile(ctx, r.url, asset.TargetPath, cache_dir_, limits_.max_bytes);
             !st) {
    return st;
  }
  if (!asset.ExtractTo.empty()) return ExtractZip(asset.TargetPath, asset.ExtractTo, limits_);
  return Ok();
}

Status Provisioner::DownloadArchive(const Context& ctx, const Asset& asset, const Resolved& r,
                                    const std::string& archive) {
  if (auto st = MkdirAll(fs::path(archive).parent_path()); !st) return st;
  // Every archive that comes with a checksum is checked against it, not only the ones the table
  // marks; an asset marked for a checksum never installs without one.
  if (!asset.SidecarSHA256 && r.sha256URL.empty()) {
    return http_->DownloadFile(ctx, r.url, archive, cache_dir_, limits_.max_bytes);
  }
  if (r.url.empty() || r.sha256URL.empty()) {
    return Failf("{}: no bundle zip/sha256 url in the version response", asset.Name);
  }
  DropCachedBody(r.url);
  DropCachedBody(r.sha256URL);
  if (auto st = http_->DownloadFile(ctx, r.url, archive, cache_dir_, limits_.max_bytes); !st)
    return st;
  const std::string sidecar = archive + ".sha256";
  struct RemoveSidecar {
    std::string path;
    ~RemoveSidecar() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_sidecar{sidecar};
  std::error_code ec;
  if (auto st = http_->DownloadFile(ctx, r.sha256URL, sidecar, cache_dir_, limits_.max_bytes);
      !st) {
    fs::remove(archive, ec);
    return st;
  }
  if (auto st = VerifySidecarSHA256(archive, sidecar); !st) {
    fs::remove(archive, ec);
    return st;
  }
  log_.Debug("asset bundle checksum verified", log::String("asset", asset.Name));
  return Ok();
}

Status Provisioner::InstallBinary(const Context& ctx, const Asset& asset, const Resolved& r) {
  const std::string staged = asset.TargetPath + ".download";
  log_.Info("downloading asset", log::String("asset", asset.Name),
            log::String("version", r.version), log::String("url", r.url));
  bool moved = false;
  auto remove_staged = [&] {
    if (moved) return;
    std::error_code ec;
    if (!fs::remove(staged, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      log_.Debug("could not remove staged download", log::String("path", staged),
                 log::String("error", ec.message()));
    }
  };
  if (auto st = MkdirAll(fs::path(staged).parent_path()); !st) return st;
  DropCachedBody(r.url);
  if (auto st = http_->DownloadFile(ctx, r.url, staged, cache_dir_, limits_.max_bytes); !st) {
    remove_staged();
    return Fail(Error::Wrap(st.error(), "download"));
  }
  if (r.sha512.empty()) {
    remove_staged();
    return Failf("release manifest publishes no sha512 for {}; refusing to install it", asset.Name);
  }
  if (auto st = VerifySHA512(staged, r.sha512); !st) {
    remove_staged();
    return st;
  }
  log_.Debug("asset checksum verified", log::String("asset", asset.Name));
  Status result = Ok();
  auto guard = GuardOf(asset.Name);
  if (guard) guard->StopForInstall(ctx);
  {
    std::error_code ec;
    fs::permissions(staged, fs::perms(0755), ec);
    if (auto st = MkdirAll(fs::path(asset.TargetPath).parent_path()); !st) {
      result = Fail(Error::Wrap(st.error(), fmt::format("install {}", asset.TargetPath)));
    } else if (fs::rename(staged, asset.TargetPath, ec); ec) {
      result = Fail(Error::New(fmt::format("install {}: {}", asset.TargetPath, ec.message())));
    } else {
      moved = true;
      if (!asset.VersionFile.empty()) result = WriteVersion(asset.VersionFile, r.version, "");
    }
  }
  if (guard) guard->Restart();
  remove_staged();
  return result;
}

void Provisioner::FetchCompanion(const Context& ctx, const Asset& asset, const Resolved& r) {
  if (asset.CompanionPath.empty()) return;
  Status st = r.companionURL.empty()
                  ? Status(Fail(Error::New("no companion address in the version response")))
                  : http_->DownloadFile(ctx, r.companionURL, asset.CompanionPath, cache_dir_,
                                        limits_.max_bytes);
  if (!st) {
    log_.Warn("optional companion download failed", log::String("asset", asset.Name),
              log::String("url", r.companionURL), log::Err(st.error()));
  }
}

Status Provisioner::EnsureExtracted(const Asset& asset) const {
  std::error_code ec;
  if (!asset.ExtractTo.empty() && !fs::exists(asset.ExtractTo, ec)) {
    if (auto st = ExtractZip(asset.TargetPath, asset.ExtractTo, limits_); !st) return st;
  }
  if (!asset.CrxToUnpack.empty() && !fs::exists(fs::path(asset.TargetPath) / "build", ec)) {
    return ExtractZip((fs::path(asset.TargetPath) / asset.CrxToUnpack).string(),
                      (fs::path(asset.TargetPath) / "build").string(), limits_);
  }
  return Ok();
}

}  // namespace corvalt::client::provisioning
