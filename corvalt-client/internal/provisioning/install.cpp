// The install of one asset: download through the cache, checksum, extraction into a staging
// folder that replaces the target, and the executable road with its guard.
#include <archive.h>
#include <archive_entry.h>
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

// Whether `p` equals `root` or lies below it ("/" being the separator).
bool Within(const std::string& p, const std::string& root) {
  if (p == root) return true;
  std::string prefix = root;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return p.rfind(prefix, 0) == 0;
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

// The zip reader turns each entry's DOS time into a time_t through the C library's time zone
// state, which it may reload on the way; entries of archives extracted at the same time take
// turns there. The entries' data are read without this lock.
int NextHeader(struct archive* a, struct archive_entry** e) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  return archive_read_next_header(a, e);
}

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

Result<ArchivePtr> OpenZipFile(const std::string& path) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    const char* msg = archive_error_string(a.get());
    return Fail(Error::New(msg ? msg : "unknown"));
  }
  return a;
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

namespace {

Status WriteSymlink(const std::string& root, const fs::path& link, const std::string& target,
                    const std::string& entry) {
  if (!target.empty() && target.front() == '/') {
    return Failf("zip symlink {:?} has absolute target {:?}", entry, target);
  }
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return Fail(Error::New(ec.message()));
  fs::path real_dir = fs::canonical(link.parent_path(), ec);
  if (ec) return Fail(Error::New(ec.message()));
  if (!Within((real_dir / target).lexically_normal().string(), real_root.string())) {
    return Failf("zip symlink {:?} escapes target: {:?}", entry, target);
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return Fail(Error::New(fmt::format("symlink {}: {}", link.string(), std::strerror(errno))));
  }
  // A link through earlier links could still lead out once they are followed.
  fs::path resolved = fs::weakly_canonical(link, ec);
  if (ec || !Within(resolved.string(), real_root.string())) {
    return Failf("zip symlink {:?} escapes target: {:?}", entry, target);
  }
  return Ok();
}

Status WriteZipEntry(struct archive* a, const std::string& root, struct archive_entry* e) {
  const char* raw = archive_entry_pathname(e);
  std::string name = raw ? raw : "";
  fs::path path = (fs::path(root) / name).lexically_normal();
  std::string p = path.string();
  while (p.size() > root.size() && p.back() == '/') p.pop_back();
  if (!Within(p, root)) return Failf("zip entry escapes target: {:?}", name);
  path = p;
  const mode_t type = archive_entry_filetype(e);
  if (type == AE_IFDIR) return MkdirAll(path);
  if (auto st = MkdirAll(path.parent_path()); !st) return st;
  if (type == AE_IFLNK) {
    const char* t = archive_entry_symlink(e);
    return WriteSymlink(root, path, t ? t : "", name);
  }
  // Only the permission bits: an archive never makes a setuid, setgid or sticky file here.
  const mode_t perm = archive_entry_perm(e) & 0777;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (fd < 0) return Fail(Error::New(fmt::format("open {}: {}", p, std::strerror(errno))));
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t off = 0;
  la_int64_t written = 0;
  while (true) {
    int r = archive_read_data_block(a, &buf, &size, &off);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      ::close(fd);
      return Failf("read {}: {}", name,
                   archive_error_string(a) ? archive_error_string(a) : "unknown");
    }
    if (off > written && ::lseek(fd, off, SEEK_SET) < 0) {
      ::close(fd);
      return Fail(Errno(errno));
    }
    const char* c = static_cast<const char*>(buf);
    size_t left = size;
    while (left > 0) {
      ssize_t n = ::write(fd, c, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return Fail(Error::New(fmt::format("write {}: {}", p, std::strerror(err))));
      }
      c += n;
      left -= static_cast<size_t>(n);
    }
    written = off + static_cast<la_int64_t>(size);
  }
  if (written < archive_entry_size(e) && archive_entry_size_is_set(e)) {
    if (::ftruncate(fd, archive_entry_size(e)) != 0) {
      ::close(fd);
      return Fail(Errno(errno));
    }
  }
  if (::close(fd) != 0)
    return Fail(Error::New(fmt::format("close {}: {}", p, std::strerror(errno))));
  return Ok();
}

// Offset of the zip data in a browser-extension file: past the "Cr24" header, or 0.
int64_t CrxPayloadOffset(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[16] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  if (in.gcount() < 12 || std::memcmp(h, "Cr24", 4) != 0) return 0;
  auto u32 = [&](int i) {
    return static_cast<int64_t>(h[i]) | static_cast<int64_t>(h[i + 1]) << 8 |
           static_cast<int64_t>(h[i + 2]) << 16 | static_cast<int64_t>(h[i + 3]) << 24;
  };
  int64_t version = u32(4);
  if (version == 3) return 12 + u32(8);
  if (version == 2 && in.gcount() >= 16) return 16 + u32(8) + u32(12);
  return 0;
}

Status ExtractInto(struct archive* a, const std::string& staging) {
  struct archive_entry* e = nullptr;
  while (true) {
    int r = NextHeader(a, &e);
    if (r == ARCHIVE_EOF) return Ok();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Failf("read zip: {}", archive_error_string(a) ? archive_error_string(a) : "unknown");
    }
    if (auto st = WriteZipEntry(a, staging, e); !st) return st;
  }
}

// Opens the archive as a zip; a file carrying a header ahead of the zip (a browser extension) is
// read from past that header when the reader does not take it as it is.
Result<ArchivePtr> OpenZip(const std::string& path, std::string* tmp_copy) {
  auto a = OpenZipFile(path);
  struct archive_entry* probe = nullptr;
  if (a && NextHeader(a->get(), &probe) == ARCHIVE_OK) {
    a = OpenZipFile(path);  // start again from the first entry
    return a;
  }
  int64_t off = CrxPayloadOffset(path);
  if (off <= 0) {
    if (!a) return Fail(a.error());
    return Failf("{}", archive_error_string(a->get()) ? archive_error_string(a->get())
                                                      : "not a zip archive");
  }
  // Copy the zip part beside the staging folder so the seekable reader sees a plain archive.
  std::ifstream in(path, std::ios::binary);
  in.seekg(off);
  std::ofstream out(*tmp_copy, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  if (!out) return Failf("copy extension payload: {}", std::strerror(errno));
  return OpenZipFile(*tmp_copy);
}

}  // namespace

Status ExtractZip(const std::string& archive, const std::string& target) {
  const std::string staging = target + ".tmp-extract";
  std::string payload = target + ".tmp-payload.zip";
  std::error_code ec;
  struct Cleanup {
    std::string staging, payload;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(staging, e);
      fs::remove(payload, e);
    }
  } cleanup{staging, payload};
  auto a = OpenZip(archive, &payload);
  if (!a) return Fail(Error::Wrap(a.error(), "open zip"));
  fs::remove_all(staging, ec);
  if (auto st = MkdirAll(staging); !st) return st;
  std::string root = fs::path(staging).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (auto st = ExtractInto(a->get(), root); !st) return st;
  a->reset();

  fs::path content = staging;
  {
    std::vector<fs::directory_entry> entries;
    for (const auto& de : fs::directory_iterator(staging, ec)) entries.push_back(de);
    if (ec) return Fail(Error::New(ec.message()));
    if (entries.size() == 1 && entries[0].symlink_status().type() == fs::file_type::directory) {
      content = entries[0].path();
    }
  }
  if (auto st = MkdirAll(fs::path(target).parent_path()); !st) return st;
  // Move the old folder aside first, so a failed swap can put it back instead of leaving it
  // half removed.
  const std::string old = target + ".tmp-old";
  fs::remove_all(old, ec);
  bool had_old = fs::exists(fs::symlink_status(target, ec));
  if (had_old) {
    fs::rename(target, old, ec);
    if (ec) return Fail(Error::New(fmt::format("replace {}: {}", target, ec.message())));
  }
  fs::rename(content, target, ec);
  if (ec) {
    std::error_code ec2;
    if (had_old) fs::rename(old, target, ec2);
    return Fail(Error::New(fmt::format("replace {}: {}", target, ec.message())));
  }
  fs::remove_all(old, ec);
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
    if (auto st = ExtractZip(archive, asset.TargetPath); !st) return st;
    if (!asset.CrxToUnpack.empty()) {
      return ExtractZip((fs::path(asset.TargetPath) / asset.CrxToUnpack).string(),
                        (fs::path(asset.TargetPath) / "build").string());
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
  } else if (auto st = http_->DownloadFile(ctx, r.url, asset.TargetPath, cache_dir_); !st) {
    return st;
  }
  if (!asset.ExtractTo.empty()) return ExtractZip(asset.TargetPath, asset.ExtractTo);
  return Ok();
}

Status Provisioner::DownloadArchive(const Context& ctx, const Asset& asset, const Resolved& r,
                                    const std::string& archive) {
  if (auto st = MkdirAll(fs::path(archive).parent_path()); !st) return st;
  // Every archive that comes with a checksum is checked against it, not only the ones the table
  // marks; an asset marked for a checksum never installs without one.
  if (!asset.SidecarSHA256 && r.sha256URL.empty()) {
    return http_->DownloadFile(ctx, r.url, archive, cache_dir_);
  }
  if (r.url.empty() || r.sha256URL.empty()) {
    return Failf("{}: no bundle zip/sha256 url in the version response", asset.Name);
  }
  DropCachedBody(r.url);
  DropCachedBody(r.sha256URL);
  if (auto st = http_->DownloadFile(ctx, r.url, archive, cache_dir_); !st) return st;
  const std::string sidecar = archive + ".sha256";
  struct RemoveSidecar {
    std::string path;
    ~RemoveSidecar() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_sidecar{sidecar};
  std::error_code ec;
  if (auto st = http_->DownloadFile(ctx, r.sha256URL, sidecar, cache_dir_); !st) {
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
  if (auto st = http_->DownloadFile(ctx, r.url, staged, cache_dir_); !st) {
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
                  : http_->DownloadFile(ctx, r.companionURL, asset.CompanionPath, cache_dir_);
  if (!st) {
    log_.Warn("optional companion download failed", log::String("asset", asset.Name),
              log::String("url", r.companionURL), log::Err(st.error()));
  }
}

Status Provisioner::EnsureExtracted(const Asset& asset) const {
  std::error_code ec;
  if (!asset.ExtractTo.empty() && !fs::exists(asset.ExtractTo, ec)) {
    if (auto st = ExtractZip(asset.TargetPath, asset.ExtractTo); !st) return st;
  }
  if (!asset.CrxToUnpack.empty() && !fs::exists(fs::path(asset.TargetPath) / "build", ec)) {
    return ExtractZip((fs::path(asset.TargetPath) / asset.CrxToUnpack).string(),
                      (fs::path(asset.TargetPath) / "build").string());
  }
  return Ok();
}

}  // namespace corvalt::client::provisioning
