// Extraction of an asset archive into a staging folder that then replaces the target folder.
// Archives come from the network, so an archive is held to what an honest one does: entries are
// written only below the staging folder and never through a link (an entry that meets a link on
// its way is refused, so links made by earlier entries cannot carry later ones out); no link is
// left that leads outside the installed folder, read as the kernel would follow it once every
// entry is in place and the single top folder is taken as the content; and the bytes written are
// bounded, so a small archive cannot fill the disk.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "corvalt-client/internal/provisioning/provisioning.h"
#include "foundation/os/beneath.h"
#include "foundation/os/file.h"

namespace corvalt::client::provisioning {

namespace fs = std::filesystem;

namespace {

// More links than this on the way from one link to its end is a loop (the kernel's own bound).
constexpr int kMaxLinkHops = 40;

// The zip reader turns each entry's DOS time into a time_t through the C library's time zone
// state, which it may reload on the way; entries of archives extracted at the same time take
// turns there. The entries' data are read without this lock.
int NextHeader(struct archive* a, struct archive_entry** e) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  return archive_read_next_header(a, e);
}

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

std::string ArchiveError(struct archive* a) {
  const char* msg = archive_error_string(a);
  return msg ? msg : "unknown error";
}

Result<ArchivePtr> OpenZipFile(const std::string& path) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Failf("{} is not a readable zip archive: {}", path, ArchiveError(a.get()));
  }
  return a;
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

// Opens the archive as a zip; a file carrying a header ahead of the zip (a browser extension) is
// read from past that header when the reader does not take it as it is.
Result<ArchivePtr> OpenZip(const std::string& path, const std::string& tmp_copy) {
  auto a = OpenZipFile(path);
  struct archive_entry* probe = nullptr;
  if (a && NextHeader(a->get(), &probe) == ARCHIVE_OK) return OpenZipFile(path);  // from the top
  int64_t off = CrxPayloadOffset(path);
  if (off <= 0) {
    if (!a) return Fail(a.error());
    return Failf("{} is not a readable zip archive: {}", path, ArchiveError(a->get()));
  }
  // Copy the zip part beside the staging folder so the seekable reader sees a plain archive.
  std::ifstream in(path, std::ios::binary);
  in.seekg(off);
  // Created afresh: never written through a link or into a file left at that name.
  auto created = os::CreateFreshFile(tmp_copy, std::filesystem::perms(0600));
  if (!created) return Fail(Error::Wrap(created.error(), "copy extension payload"));
  os::File out = std::move(*created);
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    const auto n = static_cast<size_t>(in.gcount());
    if (n > 0 && std::fwrite(buf, 1, n, out.get()) != n) {
      return Failf("copy extension payload: {}", std::strerror(errno));
    }
  }
  if (in.bad() || std::fflush(out.get()) != 0) {
    return Failf("copy extension payload: {}", std::strerror(errno));
  }
  return OpenZipFile(tmp_copy);
}

std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    parts.emplace_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string JoinParts(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// The entry's name as plain parts below the root ("." and empty parts dropped). As libarchive's
// secure extraction does (no absolute paths, no ".." anywhere), a name that is absolute or holds
// a ".." part (with "/" or "\\" around it) is refused, wherever that part would lead.
Result<std::vector<std::string>> EntryParts(const std::string& name) {
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) {
    return Failf("zip entry escapes target: {:?}", name);
  }
  // Archives made on Windows may separate with backslashes: a ".." step between them is refused
  // as well, so such an archive cannot escape where it is unpacked with either reading.
  std::string slashed = name;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  for (const auto& part : SplitPath(slashed)) {
    if (part == "..") return Failf("zip entry escapes target: {:?}", name);
  }
  std::vector<std::string> parts;
  for (auto& part : SplitPath(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return Failf("zip entry escapes target: {:?}", name);
    parts.push_back(std::move(part));
  }
  return parts;
}

// Follows `target`, written in the folder `dir` (parts below `root`), the way the kernel would:
// with a `root`, each part that is a link on disk is replaced by its own target; without one the
// target is read as written. False when the way leaves the root at any point (a ".." above it,
// an absolute link) or loops; parts that do not exist are taken as they are written.
bool LeadsBelow(const fs::path* root, std::vector<std::string> dir, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::deque<std::string> pending;
  for (auto& p : SplitPath(target)) pending.push_back(std::move(p));
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (dir.empty()) return false;
      dir.pop_back();
      continue;
    }
    dir.push_back(std::move(part));
    if (root == nullptr) continue;
    const fs::path here = *root / JoinParts(dir, dir.size());
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(here, ec))) continue;
    const fs::path next = fs::read_symlink(here, ec);
    if (ec || ++hops > kMaxLinkHops) return false;
    const std::string text = next.string();
    if (text.empty() || text.front() == '/') return false;
    dir.pop_back();
    auto parts = SplitPath(text);
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return true;
}

// Every link in `content` must lead below it. `staging` names the entries in errors as the
// archive names them.
Status CheckLinks(const fs::path& content, const fs::path& staging) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(content, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path rel = it->path().lexically_relative(content);
    auto dir = SplitPath(rel.parent_path().string());
    if (rel.parent_path().empty()) dir.clear();
    const std::string target = fs::read_symlink(it->path(), ec).string();
    if (ec) break;
    if (!LeadsBelow(&content, dir, target)) {
      return Failf("zip symlink {:?} escapes target: {:?}",
                   it->path().lexically_relative(staging).string(), target);
    }
  }
  if (ec) return Failf("check links in {}: {}", content.string(), ec.message());
  return Ok();
}

struct Budget {
  uint64_t limit = 0;
  uint64_t used = 0;
};

Error OverBudget(const std::string& name, const Budget& b) {
  return Error::New(
      fmt::format("zip entry {:?} expands the archive past its limit of {} bytes", name, b.limit));
}

Status WriteFileEntry(struct archive* a, const os::BeneathDir& root, const std::string& rel,
                      const std::string& name, struct archive_entry* e, Budget& budget) {
  if (archive_entry_size_is_set(e) && static_cast<uint64_t>(std::max<la_int64_t>(
                                          archive_entry_size(e), 0)) > budget.limit - budget.used) {
    return Fail(OverBudget(name, budget));
  }
  // Only the permission bits: an archive never makes a setuid, setgid or sticky file here.
  const auto perms = static_cast<fs::perms>(archive_entry_perm(e) & 0777);
  auto f = root.CreateFile(rel, perms);
  if (!f) {
    if (f.error().Is(os::kErrThroughLink)) {
      return Failf("zip entry {:?} passes through a symbolic link", name);
    }
    return Fail(f.error());
  }
  const uint64_t start = budget.used;
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t off = 0;
  la_int64_t written = 0;
  while (true) {
    int r = archive_read_data_block(a, &buf, &size, &off);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Failf("read {}: {}", name, ArchiveError(a));
    // Skipped bytes count as written: they take room too once the file ends past them.
    const uint64_t end = static_cast<uint64_t>(off) + size;
    if (off < 0 || end > budget.limit - start) return Fail(OverBudget(name, budget));
    budget.used = std::max(budget.used, start + end);
    if (off != written) {
      if (auto st = f->Seek(off); !st) return Fail(Error::Wrap(st.error(), rel));
    }
    if (auto st = f->Write(buf, size); !st) return Fail(Error::Wrap(st.error(), rel));
    written = off + static_cast<la_int64_t>(size);
  }
  if (archive_entry_size_is_set(e) && written < archive_entry_size(e)) {
    if (auto st = f->Truncate(archive_entry_size(e)); !st) {
      return Fail(Error::Wrap(st.error(), rel));
    }
    budget.used = std::max(budget.used, start + static_cast<uint64_t>(archive_entry_size(e)));
  }
  if (auto st = f->Close(); !st) return Fail(Error::Wrap(st.error(), rel));
  return Ok();
}

Status WriteLinkEntry(const os::BeneathDir& root, const std::vector<std::string>& parts,
                      const std::string& name, struct archive_entry* e) {
  const char* t = archive_entry_symlink(e);
  const std::string target = t ? t : "";
  if (target.empty()) return Failf("zip symlink {:?} has no target", name);
  if (target.front() == '/') {
    return Failf("zip symlink {:?} has absolute target {:?}", name, target);
  }
  // Read in its own folder, the target must stay below the root as written. Where it passes
  // through other links is checked once every entry is in place (a link may come before the
  // entries it passes through).
  std::vector<std::string> dir(parts.begin(), parts.end() - 1);
  if (!LeadsBelow(nullptr, dir, target)) {
    return Failf("zip symlink {:?} escapes target: {:?}", name, target);
  }
  const std::string rel = JoinParts(parts, parts.size());
  if (dir.size() > 0) {
    if (auto st = root.MakeFolders(JoinParts(dir, dir.size()), fs::perms(0755)); !st) {
      if (st.error().Is(os::kErrThroughLink)) {
        return Failf("zip entry {:?} passes through a symbolic link", name);
      }
      return st;
    }
  }
  if (auto st = root.MakeLink(rel, target); !st) {
    if (st.error().Is(os::kErrThroughLink)) {
      return Failf("zip entry {:?} passes through a symbolic link", name);
    }
    return st;
  }
  return Ok();
}

Status WriteZipEntry(struct archive* a, const os::BeneathDir& root, struct archive_entry* e,
                     Budget& budget) {
  const char* raw = archive_entry_pathname(e);
  const std::string name = raw ? raw : "";
  auto parts = EntryParts(name);
  if (!parts) return Fail(parts.error());
  const mode_t type = archive_entry_filetype(e);
  if (archive_entry_hardlink(e) != nullptr) return Failf("zip entry {:?} is a hard link", name);
  if (type != AE_IFDIR && type != AE_IFLNK && type != AE_IFREG && type != 0) {
    return Failf("zip entry {:?} is not a file, folder or symbolic link", name);
  }
  if (parts->empty()) {
    if (type == AE_IFDIR) return Ok();  // the root itself
    return Failf("zip entry {:?} has no name", name);
  }
  const std::string rel = JoinParts(*parts, parts->size());
  if (type == AE_IFLNK) return WriteLinkEntry(root, *parts, name, e);
  const std::string folder = type == AE_IFDIR ? rel : JoinParts(*parts, parts->size() - 1);
  if (!folder.empty()) {
    if (auto st = root.MakeFolders(folder, fs::perms(0755)); !st) {
      if (st.error().Is(os::kErrThroughLink)) {
        return Failf("zip entry {:?} passes through a symbolic link", name);
      }
      return st;
    }
  }
  if (type == AE_IFDIR) return Ok();
  return WriteFileEntry(a, root, rel, name, e, budget);
}

Status ExtractInto(struct archive* a, const os::BeneathDir& root, Budget& budget) {
  struct archive_entry* e = nullptr;
  while (true) {
    int r = NextHeader(a, &e);
    if (r == ARCHIVE_EOF) return Ok();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Failf("read zip: {}", ArchiveError(a));
    if (auto st = WriteZipEntry(a, root, e, budget); !st) return st;
  }
}

Status MakeFolder(const fs::path& dir) {
  std::error_code ec;
  if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms(0755), ec);
  if (ec) return Failf("mkdir {}: {}", dir.string(), ec.message());
  return Ok();
}

uint64_t Limit(const ExtractLimits& limits, uint64_t archive_size) {
  if (limits.ratio != 0 && archive_size <= limits.max_bytes / limits.ratio) {
    return archive_size * limits.ratio;
  }
  return limits.max_bytes;
}

}  // namespace

Status ExtractZip(const std::string& archive, const std::string& target,
                  const ExtractLimits& limits) {
  const std::string staging = target + ".tmp-extract";
  const std::string payload = target + ".tmp-payload.zip";
  std::error_code ec;
  struct Cleanup {
    std::string staging, payload;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(staging, e);
      fs::remove(payload, e);
    }
  } cleanup{staging, payload};
  auto a = OpenZip(archive, payload);
  if (!a) return Fail(Error::Wrap(a.error(), "open zip"));
  const uintmax_t archive_size = fs::file_size(archive, ec);
  if (ec) return Failf("open zip: {}: {}", archive, ec.message());
  Budget budget{.limit = Limit(limits, archive_size)};

  fs::remove_all(staging, ec);
  if (auto st = MakeFolder(staging); !st) return st;
  {
    auto root = os::BeneathDir::Open(staging);
    if (!root) return Fail(root.error());
    if (auto st = ExtractInto(a->get(), *root, budget); !st) return st;
  }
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
  // What the target will hold: links are read from there, as they will be once installed.
  if (auto st = CheckLinks(content, staging); !st) return st;

  if (auto st = MakeFolder(fs::path(target).parent_path()); !st) return st;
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

}  // namespace corvalt::client::provisioning
