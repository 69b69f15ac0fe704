// The bundle itself: the log selection, the zip members and the budget rule.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/logupload/logupload.h"
#include "foundation/json/json.h"
#include "foundation/os/file.h"
#include "foundation/os/host.h"

namespace corvalt::client::logupload {

namespace fs = std::filesystem;

namespace {

std::string RFC3339(SysTime t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

// A candidate counts only as a regular file of its own: a link is never followed, so nothing
// outside the logs folder can be pulled into a bundle through one.
std::optional<Entry> Candidate(const fs::path& logs_dir, const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular || ec) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto mod = os::EntryModTime(path);
  if (!mod) return std::nullopt;
  const fs::path rel = path.lexically_relative(logs_dir);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return Entry{.path = path.string(),
               .arc = "logs/" + rel.generic_string(),
               .size = static_cast<int64_t>(size),
               .mod = *mod};
}

void Collect(const Tier& tier, const fs::path& logs_dir, SysTime now, BundlePlan& plan) {
  std::vector<Entry> candidates;
  std::error_code ec;
  if (!tier.glob.empty()) {
    fs::directory_iterator it(logs_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (!os::MatchStar(tier.glob, it->path().filename().string())) continue;
      if (auto e = Candidate(logs_dir, it->path())) candidates.push_back(std::move(*e));
    }
  } else {
    const std::string ext = tier.ext.empty() ? ".log" : tier.ext;
    os::WalkTree(logs_dir / tier.root, [&](const fs::directory_entry& entry) {
      const std::string name = entry.path().filename().string();
      if (name.size() >= ext.size() &&
          name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
        if (auto e = Candidate(logs_dir, entry.path())) candidates.push_back(std::move(*e));
      }
    });
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Entry& a, const Entry& b) { return a.mod > b.mod; });

  std::vector<Entry> kept;
  for (auto& c : candidates) {
    if (tier.window && c.mod < now - kWindow) {
      plan.skipped.push_back({c.path, c.size, "outside-window"});
    } else {
      kept.push_back(std::move(c));
    }
  }
  if (tier.max > 0 && kept.size() > static_cast<size_t>(tier.max)) {
    for (size_t i = tier.max; i < kept.size(); ++i) {
      plan.skipped.push_back({kept[i].path, kept[i].size, "tier-full"});
    }
    kept.resize(tier.max);
  }
  for (auto& e : kept) plan.planned.push_back(std::move(e));
}

// The archive's output: the bundle file, counting every byte that reaches it.
struct Sink {
  std::FILE* file = nullptr;
  int64_t written = 0;
  int err = 0;
};

la_ssize_t SinkWrite(struct archive*, void* data, const void* buf, size_t n) {
  auto* s = static_cast<Sink*>(data);
  const size_t put = std::fwrite(buf, 1, n, s->file);
  s->written += static_cast<int64_t>(put);
  if (put != n) {
    s->err = errno;
    return -1;
  }
  return static_cast<la_ssize_t>(put);
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryCloser {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;
using EntryPtr = std::unique_ptr<struct archive_entry, EntryCloser>;

Error ArchiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return Error::New(fmt::format("{}: {}", what, msg != nullptr ? msg : "archive error"));
}

Status BeginMember(struct archive* a, const std::string& name, int64_t size, SysTime mod) {
  EntryPtr e(archive_entry_new());
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), std::chrono::system_clock::to_time_t(mod), 0);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) {
    return Fail(ArchiveError(a, fmt::format("create member {}", name)));
  }
  return Ok();
}

Status AddText(struct archive* a, const std::string& name, std::string_view text, SysTime mod) {
  if (auto st = BeginMember(a, name, static_cast<int64_t>(text.size()), mod); !st) return st;
  if (!text.empty() && archive_write_data(a, text.data(), text.size()) < 0) {
    return Fail(ArchiveError(a, fmt::format("write member {}", name)));
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK) {
    return Fail(ArchiveError(a, fmt::format("write member {}", name)));
  }
  return Ok();
}

// Copies one log file whole (as far as it reached when opened) under its member name; the bytes
// copied, or why it could not be added.
Result<int64_t> AddLogFile(struct archive* a, const Entry& entry) {
  auto in = os::OpenFile(entry.path, "rb");
  if (!in) return Fail(in.error());
  std::error_code ec;
  const auto size = fs::file_size(entry.path, ec);
  if (ec) return Failf("stat {}: {}", entry.path, ec.message());
  if (auto st = BeginMember(a, entry.arc, static_cast<int64_t>(size), entry.mod); !st) {
    return Fail(st.error());
  }
  int64_t copied = 0;
  std::vector<char> buf(256 * 1024);
  Status result = Ok();
  while (copied < static_cast<int64_t>(size)) {
    const size_t want = std::min<size_t>(buf.size(), size - copied);
    const size_t n = std::fread(buf.data(), 1, want, in->get());
    if (n > 0 && archive_write_data(a, buf.data(), n) < 0) {
      result = Fail(ArchiveError(a, fmt::format("write member {}", entry.arc)));
      break;
    }
    copied += static_cast<int64_t>(n);
    if (n < want) {
      if (std::ferror(in->get())) result = Failf("read {}: i/o error", entry.path);
      break;  // the file shrank meanwhile: what was there is in
    }
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK && result) {
    result = Fail(ArchiveError(a, fmt::format("write member {}", entry.arc)));
  }
  if (!result) return Fail(result.error());
  return copied;
}

struct Included {
  std::string path;
  int64_t bytes = 0;
};

Result<std::string> Manifest(int64_t now_unix, const std::string& version, int64_t cap,
                             const std::vector<Included>& included,
                             const std::vector<Skipped>& skipped) {
  json::Writer w;
  w.BeginObject();
  w.Member("createdAt", RFC3339(SysTime(std::chrono::seconds(now_unix))));
  w.Member("agentVersion", version);
  w.Member("capBytes", cap);
  w.Key("included").BeginArray();
  for (const auto& i : included)
    w.BeginObject().Member("path", i.path).Member("bytes", i.bytes).EndObject();
  w.EndArray();
  w.Key("skipped");
  if (skipped.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : skipped) {
      w.BeginObject()
          .Member("path", s.path)
          .Member("bytes", s.bytes)
          .Member("reason", s.reason)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  auto compact = w.Finish();
  if (!compact) return Fail(compact.error());
  return json::Indent(*compact, "", "  ");
}

}  // namespace

const std::vector<Tier>& LogTiers() {
  static const std::vector<Tier> tiers = {
      {.glob = "agent.log", .max = 1},
      {.glob = "agent-*.log", .max = 4},
      {.glob = "upgrade*.log", .max = 2},
      {.glob = "nuvo-browser-agent.log", .max = 1},
      {.glob = "appium.log", .max = 1},
      {.root = "execution-logs", .max = 20, .window = true},
      {.root = "mobile-inspection-logs", .max = 5, .window = true},
      {.root = "crashlogs", .max = 5, .window = true, .ext = ".ips"},
  };
  return tiers;
}

BundlePlan Plan(const std::string& logs_dir, SysTime now) {
  BundlePlan plan;
  for (const auto& tier : LogTiers()) Collect(tier, logs_dir, now, plan);
  return plan;
}

std::string MaskURLCreds(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(url);
  for (char c : url.substr(0, scheme_end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::string(url);
    }
  }
  const size_t auth_begin = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  const std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // User information with a broken escape does not parse as an address: leave it alone.
  const std::string_view userinfo = authority.substr(0, at);
  for (size_t i = 0; i < userinfo.size(); ++i) {
    if (userinfo[i] != '%') continue;
    if (i + 2 >= userinfo.size() || !std::isxdigit(static_cast<unsigned char>(userinfo[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(userinfo[i + 2]))) {
      return std::string(url);
    }
  }
  return fmt::format("{}%2A%2A%2A:%2A%2A%2A@{}", url.substr(0, auth_begin),
                     url.substr(auth_begin + at + 1));
}

std::string RedactedConfig(const config::Config& c) {
  const auto secret = [](const std::string& v) { return v.empty() ? "" : "***redacted***"; };
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out;
  out += fmt::format("execution_mode={}\n", c.ExecutionMode);
  out += fmt::format("agent_version={}\n", c.AgentVersion);
  out += fmt::format("app_server_url={}\n", MaskURLCreds(c.AppServerURL));
  out += fmt::format("asset_proxy_url={}\n", MaskURLCreds(c.AssetProxyURL));
  out += fmt::format("root_dir={}\n", c.RootDir);
  out += fmt::format("data_dir={}\n", c.DataDir);
  out += fmt::format("starter_port={}\n", c.StarterPort);
  out += fmt::format("logging_level={}\n", c.LoggingLevel);
  out += fmt::format("is_docker={}\n", flag(c.IsDocker));
  out += fmt::format("is_mobile_disabled={}\n", flag(c.IsMobileDisabled));
  out += fmt::format("use_system_proxy={}\n", c.UseSystemProxy);
  out += fmt::format("http_proxy={}:{}\n", c.HTTPProxyHost, c.HTTPProxyPort);
  out += fmt::format("https_proxy={}:{}\n", c.HTTPSProxyHost, c.HTTPSProxyPort);
  out += fmt::format("non_proxy_hosts={}\n", c.NonProxyHosts);
  out += fmt::format("proxy_username={}\n", c.ProxyUsername);
  out += fmt::format("proxy_password={}\n", secret(c.ProxyPassword));
  out += fmt::format("auto_registration_key={}\n", secret(c.AutoRegistrationKey));
  out += fmt::format("activation_key={}\n", secret(c.ActivationKey));
  return out;
}

Collector::Collector(config::Config cfg, log::Logger logger, datadir::Layout layout,
                     std::function<SysTime()> now)
    : cfg_(std::move(cfg)),
      log_(std::move(logger)),
      layout_(std::move(layout)),
      now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Result<BundleResult> Collector::BuildAt(const BundleRequest& req) const {
  std::error_code ec;
  fs::create_directories(layout_.TempDir, ec);
  if (ec) return Failf("create temp dir {}: {}", layout_.TempDir, ec.message());
  const std::string path =
      (fs::path(layout_.TempDir) / fmt::format("flare-{}.zip", req.now_unix)).string();
  auto file = os::CreateFileWithMode(path, fs::perms::owner_read | fs::perms::owner_write);
  if (!file) return Fail(file.error());
  // A build that fails leaves no private file behind.
  struct RemoveUnlessKept {
    std::string path;
    bool keep = false;
    ~RemoveUnlessKept() {
      std::error_code rec;
      if (!keep) fs::remove(path, rec);
    }
  } guard{path};

  Sink sink{.file = file->get()};
  ArchivePtr a(archive_write_new());
  if (!a) return Failf("create archive: out of memory");
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      // No blocking: every byte the archive produces reaches the counter at once.
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &sink, nullptr, SinkWrite, nullptr, nullptr) != ARCHIVE_OK) {
    return Fail(ArchiveError(a.get(), "open archive"));
  }

  const SysTime now = now_();
  std::string host;
  if (auto h = os::Hostname()) host = *h;
  const std::string sysinfo = fmt::format(
      "os={}\narch={}\ncpus={}\nhostname={}\nagent_version={}\ncollected_at={}\n",
      identity::HostOS(), identity::HostArch(), std::max(1u, std::thread::hardware_concurrency()),
      host, cfg_.AgentVersion, RFC3339(now));
  if (auto st = AddText(a.get(), "system-info.txt", sysinfo, now); !st) return Fail(st.error());
  if (auto st = AddText(a.get(), "config.txt", RedactedConfig(cfg_), now); !st) {
    return Fail(st.error());
  }

  std::vector<Included> included;
  std::vector<Skipped> left_out;
  for (const auto& entry : req.planned) {
    if (sink.written >= req.cap - kTailReserve) {
      left_out.push_back({entry.path, entry.size, "over-budget"});
      continue;
    }
    auto copied = AddLogFile(a.get(), entry);
    if (!copied) {
      log_.Debug("flare: file not collected", log::String("path", entry.path),
                 log::Err(copied.error()));
      left_out.push_back({entry.path, entry.size, "unreadable"});
    } else {
      included.push_back({entry.arc, *copied});
    }
    if (std::fflush(sink.file) != 0) {
      log_.Debug("flare: flush failed",
                 log::String("error", std::generic_category().message(errno)));
    }
  }

  std::vector<Skipped> skipped = req.skipped;
  skipped.insert(skipped.end(), left_out.begin(), left_out.end());
  auto manifest = Manifest(req.now_unix, cfg_.AgentVersion, req.cap, included, skipped);
  if (!manifest) {
    log_.Debug("flare: manifest not rendered", log::Err(manifest.error()));
    manifest = std::string("{}");
  }
  if (auto st = AddText(a.get(), "manifest.json", *manifest, now); !st) return Fail(st.error());

  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return Fail(ArchiveError(a.get(), "close archive"));
  a.reset();
  if (std::fflush(sink.file) != 0 || sink.err != 0) {
    return Failf("write {}: {}", path,
                 std::generic_category().message(sink.err ? sink.err : errno));
  }
  file->reset();
  const auto bytes = fs::file_size(path, ec);
  if (ec) return Failf("stat {}: {}", path, ec.message());

  log_.Info("flare bundle built", log::String("path", path), log::Int("bytes", bytes),
            log::Int("files", static_cast<int64_t>(included.size())),
            log::Int("skipped", static_cast<int64_t>(skipped.size())));
  guard.keep = true;
  return BundleResult{
      .path = path, .bytes = static_cast<int64_t>(bytes), .truncated = !skipped.empty()};
}

}  // namespace corvalt::client::logupload
