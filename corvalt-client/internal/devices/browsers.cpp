#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "corvalt-client/internal/devices/devices.h"
#include "foundation/base/strings.h"
#include "foundation/os/file.h"
#include "foundation/os/process.h"
#include "foundation/os/run.h"

namespace corvalt::client::devices {

const Error kErrVersionNoAnswer = Error::New("no answer in time");

namespace {

namespace fs = std::filesystem;

// A browser that never answers "--version" must not hold up a heartbeat.
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr size_t kMaxProbeOutput = 4096;

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Result<std::string> ProbeVersion(const std::string& program) {
  // A program that neither answers nor ends must not hold the caller.
  os::RunOutput out;
  const Status st = os::RunWithLimit(
      Context::Background(),
      {.process = {.program = program, .args = {"--version"}, .stderr_mode = os::Stdio::kNull},
       .limit = kProbeTimeout,
       .max_output = kMaxProbeOutput},
      out);
  // The exit status is not looked at: what the program printed is its answer.
  if (st) return std::move(out.out);
  if (st.error().Is(kErrDeadlineExceeded)) {
    return Fail(Error::Wrap(kErrVersionNoAnswer,
                            fmt::format("{} --version: {} s", program, kProbeTimeout.count())));
  }
  // A version line is short: more than that is not the program we look for.
  if (st.error().Is(os::kErrOutputTooLarge)) {
    return Fail(Error::Wrap(st.error(), program + " --version"));
  }
  return Fail(st.error());
}

namespace {

// The first dotted number of "--version" output: "Chromium 120.0.6099.224 built on Debian"
// gives "120.0.6099.224", "Mozilla Firefox 115.6.0esr" gives "115.6.0"; empty when none.
std::string VersionFromOutput(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  while (i < text.size()) {
    if (!digit(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    size_t end = i;  // one past the last digit that follows a complete group
    bool dotted = false;
    while (i < text.size() && digit(text[i])) ++i;
    end = i;
    while (i + 1 < text.size() && text[i] == '.' && digit(text[i + 1])) {
      ++i;
      while (i < text.size() && digit(text[i])) ++i;
      end = i;
      dotted = true;
    }
    if (dotted) return std::string(text.substr(start, end - start));
  }
  return {};
}

// A PATH directory's modification time and the programs it did not hold when it had that time.
// Only an entry's creation, removal or renaming can bring a program into a directory (or take
// it away), and each of those changes the directory's time; what can change without that (a
// file made executable, a link whose target appears) is an entry that exists, and an entry that
// exists is looked at every time.
struct DirState {
  fs::file_time_type mtime;
  std::set<std::string> absent;
};
using PathDirs = std::map<std::string, DirState>;

// A directory changed this recently may change again within the same tick of the file system's
// clock without its time moving on: what it lacks is not remembered until it has been still for
// this long.
constexpr auto kDirSettle = std::chrono::seconds(2);

bool Runnable(const fs::path& candidate) {
  std::error_code ec;
  auto st = fs::status(candidate, ec);
  return !ec && fs::is_regular_file(st) &&
         (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Per group of programs, the first found on `path_env` (each looked for in every directory in
// turn, the next program only when the one before is nowhere), "" when none. With `dirs`, each
// directory is looked at once and, while its time stays, the programs it lacked are not looked
// for again.
using ProgramGroups = std::vector<std::vector<const char*>>;
std::vector<std::string> LookPaths(const ProgramGroups& groups, const std::string& path_env,
                                   PathDirs* dirs) {
  struct Dir {
    std::string path;
    DirState* state = nullptr;  // with `dirs`, once the directory has settled
  };
  std::vector<Dir> on_path;
  // Only the folders a program may be looked up in: a relative one is whatever folder we run in.
  for (auto& d : os::SearchFolders(path_env)) {
    Dir dir{std::move(d)};
    if (dirs) {
      std::error_code ec;
      auto mtime = fs::last_write_time(dir.path, ec);
      // A directory that cannot be looked at holds nothing that could be looked up in it.
      if (ec) continue;
      DirState& st = (*dirs)[dir.path];
      if (st.mtime != mtime) st = DirState{mtime, {}};
      if (mtime <= fs::file_time_type::clock::now() - kDirSettle) dir.state = &st;
    }
    on_path.push_back(std::move(dir));
  }
  auto first = [&](const std::vector<const char*>& programs) -> std::string {
    for (const char* program : programs) {
      for (auto& dir : on_path) {
        if (dir.state && dir.state->absent.count(program) != 0) continue;
        fs::path candidate = fs::path(dir.path) / program;
        if (Runnable(candidate)) return candidate.string();
        std::error_code ec;
        if (dir.state && fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) {
          dir.state->absent.insert(program);
        }
      }
    }
    return {};
  };
  std::vector<std::string> found;
  for (const auto& programs : groups) found.push_back(first(programs));
  return found;
}

}  // namespace

class VersionCache {
 public:
  std::optional<std::string> Get(const std::string& path, fs::file_time_type mtime) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.first != mtime) return std::nullopt;
    return it->second.second;
  }
  void Put(const std::string& path, fs::file_time_type mtime, std::string version) {
    std::lock_guard lock(mu_);
    entries_[path] = {mtime, std::move(version)};
  }

  // LookPaths remembering what the PATH directories lacked.
  std::vector<std::string> LookPaths(const ProgramGroups& groups, const std::string& path_env) {
    std::lock_guard lock(mu_);
    return devices::LookPaths(groups, path_env, &dirs_);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<fs::file_time_type, std::string>> entries_;
  PathDirs dirs_;
};

std::shared_ptr<VersionCache> NewVersionCache() { return std::make_shared<VersionCache>(); }

namespace {

std::shared_ptr<VersionCache> ProcessCache() {
  static auto* cache = new std::shared_ptr<VersionCache>(NewVersionCache());  // never destroyed
  return *cache;
}

// The "version" key of a provisioned browser's version.properties; empty when absent.
std::string PropertiesVersion(const fs::path& file) {
  auto f = os::OpenFile(file, "rb");
  if (!f) return {};
  std::string line;
  int c;
  bool too_long = false;
  auto take = [&]() -> std::optional<std::string> {
    std::string_view l = TrimSpace(line);
    if (too_long || l.empty() || l[0] == '#') return std::nullopt;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    if (TrimSpace(l.substr(0, eq)) != "version") return std::nullopt;
    return std::string(TrimSpace(l.substr(eq + 1)));
  };
  constexpr size_t kMaxLine = 64 * 1024;
  while ((c = std::fgetc(f->get())) != EOF) {
    if (c == '\n') {
      if (auto v = take()) return *v;
      line.clear();
      too_long = false;
      continue;
    }
    if (line.size() >= kMaxLine) {
      // A line longer than the reader takes ends the reading, as a scanner error would.
      return {};
    }
    line.push_back(static_cast<char>(c));
  }
  if (auto v = take()) return *v;
  return {};
}

std::optional<Provisioned> ProvisionedBinary(const std::string& root_dir, const char* folder,
                                             const char* program) {
  if (root_dir.empty()) return std::nullopt;
  fs::path dir = fs::path(root_dir) / "browsers" / folder;
  fs::path exe = dir / program;
  std::error_code ec;
  if (!fs::exists(exe, ec) || fs::is_directory(exe, ec)) return std::nullopt;
  return Provisioned{exe.string(), PropertiesVersion(dir / "version.properties")};
}

}  // namespace

int64_t MajorVersion(std::string_view version) {
  std::string_view head = TrimSpace(version.substr(0, version.find('.')));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), n);
  if (head.empty() || ec != std::errc() || end != head.data() + head.size()) return 0;
  return n;
}

std::optional<Provisioned> ChromeForTestingBinary(const std::string& root_dir) {
  return ProvisionedBinary(root_dir, "chrome_for_testing", "chrome");
}

std::optional<Provisioned> WebKitBinary(const std::string& root_dir) {
  return ProvisionedBinary(root_dir, "playwright_webkit", "Playwright");
}

bool DockerEnabled() {
  auto v = Getenv("IS_DOCKER_ENV");
  return v && ToLower(*v) == "true";
}

Result<std::vector<Browser>> Detect(bool container_mode, const std::string& root_dir,
                                    const DetectOptions& options) {
  auto getenv = options.getenv ? options.getenv : Getenv;
  auto probe = options.probe ? options.probe : ProbeVersion;
  std::vector<Browser> out;
  auto add = [&](std::string name, std::string version, std::string path) {
    int64_t major = MajorVersion(version);
    out.push_back({std::move(name), std::move(version), 64, major, std::move(path)});
  };
  if (container_mode) {
    static constexpr std::array<std::pair<const char*, const char*>, 3> kContainer = {
        {{"CHROME", "Chrome"}, {"FIREFOX", "Firefox"}, {"EDGE", "Edge"}}};
    for (auto [var, name] : kContainer) {
      auto present = getenv(var);
      if (!present || present->empty()) continue;
      add(name, getenv(std::string(var) + "_VERSION").value_or(""), "");
    }
  } else {
    // This platform has no application-path registry: the browsers' usual program names on
    // PATH stand in for it, the first one found per browser.
    static constexpr const char* kNames[] = {"Chrome", "Edge", "Firefox"};
    const ProgramGroups programs = {
        {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser"},
        {"microsoft-edge-stable", "microsoft-edge"},
        {"firefox", "firefox-esr"},
    };
    std::shared_ptr<VersionCache> cache =
        options.versions ? options.versions : (options.probe ? nullptr : ProcessCache());
    std::string path_env = getenv("PATH").value_or("");
    const std::vector<std::string> paths =
        cache ? cache->LookPaths(programs, path_env) : LookPaths(programs, path_env, nullptr);
    // The browsers not known yet are asked at once, each on a thread of its own when the
    // program's own probe is used: a browser that does not answer costs its time-out once per
    // detection, not once per such browser.
    struct Probe {
      fs::file_time_type mtime;
      bool has_mtime = false;
      std::optional<std::string> version;
      std::future<Result<std::string>> asked;
    };
    std::vector<Probe> probes(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      if (paths[i].empty()) continue;
      std::error_code ec;
      probes[i].mtime = fs::last_write_time(paths[i], ec);
      probes[i].has_mtime = !ec;
      if (!ec && cache) probes[i].version = cache->Get(paths[i], probes[i].mtime);
      if (probes[i].version) continue;
      probes[i].asked =
          std::async(options.probe ? std::launch::deferred : std::launch::async, probe, paths[i]);
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& found = paths[i];
      if (found.empty()) continue;
      Probe& p = probes[i];
      if (!p.version) {
        auto text = p.asked.get();
        p.version = text ? VersionFromOutput(*text) : std::string();
        // An answer is kept, and so is a program that gave none in time: asking it again would
        // cost every heartbeat and every "/browsers" call the whole wait, and an update of the
        // program (a new modification time) asks again. A probe that failed otherwise (could
        // not start) cost nothing and is tried again at the next detection.
        bool keep = text || text.error().Is(kErrVersionNoAnswer);
        if (p.has_mtime && cache && keep) cache->Put(found, p.mtime, *p.version);
      }
      if (!p.version->empty()) add(kNames[i], *p.version, found);
    }
  }
  if (auto cft = ChromeForTestingBinary(root_dir)) add("ChromeForTesting", cft->Version, cft->Path);
  return out;
}

void Local::WriteJson(json::Writer& w) const {
  w.BeginObject().Member("name", Name).Member("version", Version).Member("engine", Engine);
  if (!Binary.empty()) w.Member("binary", Binary);
  w.EndObject();
}

Result<std::vector<Local>> LocalList(bool container_mode, const std::string& root_dir,
                                     const DetectOptions& options) {
  auto detected = Detect(container_mode, root_dir, options);
  if (!detected) return Fail(detected.error());
  std::vector<Local> out;
  for (const auto& b : *detected) {
    if (b.Name == "Chrome" || b.Name == "Edge" || b.Name == "ChromeForTesting") {
      out.push_back({b.Name, b.Version, "chromium", b.Path});
    } else if (b.Name == "Firefox") {
      out.push_back({b.Name, b.Version, "firefox", ""});
    } else if (b.Name == "Safari") {
      auto webkit = WebKitBinary(root_dir);
      out.push_back({b.Name, b.Version, "webkit", webkit ? webkit->Path : ""});
    } else if (b.Name == "PlaywrightWebkit") {
      out.push_back({b.Name, b.Version, "webkit", ""});
    }
  }
  return out;
}

}  // namespace corvalt::client::devices
