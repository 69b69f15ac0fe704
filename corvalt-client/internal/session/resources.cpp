// The run and session side of the shared resources: the helpers a run or a session needs, its
// payload file, and the debugger key pair of debug runs and sessions.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "corvalt-client/internal/session/session.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"
#include "foundation/os/file.h"

namespace corvalt::client::session {
namespace {

namespace fs = std::filesystem;

bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// Stops, run in reverse order of the starts they undo.
class StopList {
 public:
  void Push(std::function<void()> stop) {
    if (stop) stops_.push_back(std::move(stop));
  }
  bool Empty() const { return stops_.empty(); }
  void RunReverse() {
    for (auto it = stops_.rbegin(); it != stops_.rend(); ++it) (*it)();
    stops_.clear();
  }
  // One function that runs the stops in reverse order, once, however often it is called.
  std::function<void()> Once(std::function<void()> last = {}) && {
    struct State {
      std::once_flag once;
      std::vector<std::function<void()>> stops;
      std::function<void()> last;
    };
    auto state = std::make_shared<State>();
    state->stops = std::move(stops_);
    state->last = std::move(last);
    return [state] {
      std::call_once(state->once, [&] {
        for (auto it = state->stops.rbegin(); it != state->stops.rend(); ++it) (*it)();
        state->stops.clear();
        if (state->last) state->last();
      });
    };
  }

 private:
  std::vector<std::function<void()>> stops_;
};

// A context for helpers that outlive the call starting them: cancelled by its owner, and by the
// caller's context while the start is still going on.
struct HelperContext {
  Context::WithCancelResult own = Context::Background().WithCancel();
  Context& ctx = own.ctx;
  std::function<void()>& cancel = own.cancel;
  std::unique_ptr<Context::Callback> forward;

  explicit HelperContext(const Context& caller) : forward(caller.OnCancel(own.cancel)) {}
  HelperContext(const HelperContext&) = delete;
  HelperContext& operator=(const HelperContext&) = delete;
  // The start is over: the caller's context no longer reaches the helpers.
  void Detach() { forward.reset(); }
};

// The string members of the execution JSON that preparation reads.
struct RunFields {
  std::string application_type;
  std::string browser;  // envSettings.browser
};

std::string StringMember(const std::vector<json::RawMemberView>& members, std::string_view key) {
  for (const auto& m : members) {
    if (m.key != key) continue;
    if (json::RawTypeName(m.value) != "string") return {};
    return json::DecodeString(m.value).value_or("");
  }
  return {};
}

RunFields ReadRunFields(const payload::Split& payload) {
  RunFields f;
  const auto& top = payload.Members;
  if (!top) return f;
  f.application_type = StringMember(*top, "applicationType");
  for (const auto& m : *top) {
    if (m.key != "envSettings") continue;
    if (auto env = json::SplitObjectViews(m.value)) f.browser = StringMember(*env, "browser");
  }
  return f;
}

struct WindowsStarted {
  std::string winappdriver_url;
  std::string tarnwick_host;
  int64_t tarnwick_port = 0;
};

}  // namespace

bool IsDebugRun(std::string_view raw) {
  auto top = json::SplitObjectViews(raw);  // "null" and non-objects give no members
  if (!top) return false;
  for (const auto& m : *top) {
    if ((m.key == "runInWebDebug" || m.key == "runInMobileDebug") && m.value == "true") {
      return true;
    }
  }
  return false;
}

payload::Sources SharedResources::HostSources() const {
  payload::Sources src;
  src.Registry = Devices;
  if (Appium) src.AppiumURL = Appium->URL();
  src.AssetProxyURL = Config.AssetProxyURL;
  if (Sidecar) {
    if (auto addr = Sidecar->Addr(); !addr.empty()) src.APISidecarURL = "http://" + addr;
  }
  src.IOSSupervisionP12Path = Config.IOSSupervisionP12Path;
  src.IOSSupervisionP12Password = Config.IOSSupervisionP12Password;
  return src;
}

namespace {

// The browser version of a device run: the Chrome entry of an Android device.
std::string DeviceBrowserVersion(const std::shared_ptr<devices::Registry>& registry,
                                 const std::string& udid, const std::string& browser) {
  if (browser.empty() || EqualFold(browser, "Firefox") || EqualFold(browser, "MozillaFirefox")) {
    return {};
  }
  if (!registry) return {};
  auto d = registry->Get(udid);
  if (!d || d->OSName != "ANDROID") return {};
  auto chrome = d->FindBrowser("Chrome");
  if (!chrome || chrome->MajorVersion == 0) return {};
  return std::to_string(chrome->MajorVersion);
}

// The browser of a run without a device, from the selected browser name.
std::optional<payload::BrowserSpec> ResolveBrowser(const SharedResources& r,
                                                   const std::string& selected, bool for_agent) {
  const std::string& root = r.Config.RootDir;
  if (EqualFold(selected, "GoogleChromeForTesting")) {
    auto cft = devices::ChromeForTestingBinary(root);
    if (!cft) return std::nullopt;
    return payload::BrowserSpec{"ChromeForTesting", cft->Path, cft->Version};
  }
  if (for_agent && EqualFold(selected, "Safari")) {
    if (auto webkit = devices::WebKitBinary(root)) {
      return payload::BrowserSpec{"PlaywrightWebkit", webkit->Path, webkit->Version};
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kInstalled[] = {
      {"GoogleChrome", "Chrome"},
      {"MozillaFirefox", "Firefox"},
      {"MicrosoftEdge", "Edge"},
      {"Safari", "Safari"},
      {"InternetExplorer", "InternetExplorer"},
  };
  std::string_view name;
  for (auto [selection, installed] : kInstalled) {
    if (EqualFold(selected, selection)) name = installed;
  }
  if (name.empty()) return std::nullopt;
  bool container = devices::DockerEnabled() || r.Config.IsDocker;
  auto found = devices::Detect(container, root, r.BrowserDetect);
  if (!found) return std::nullopt;
  for (const auto& b : *found) {
    if (b.Name != name) continue;
    bool with_binary = b.Name == "Chrome" || b.Name == "Edge";
    return payload::BrowserSpec{b.Name, with_binary ? b.Path : "", b.Version};
  }
  return std::nullopt;
}

}  // namespace

Result<Prepared> SharedResources::PreparePayload(const Context& ctx, const webapp::Environment& env,
                                                 const fs::path& payload_path, bool for_agent) {
  HelperContext helpers(ctx);
  StopList stops;
  auto fail = [&](Error e) -> Result<Prepared> {
    stops.RunReverse();
    helpers.cancel();
    return Fail(std::move(e));
  };
  const std::string& udid = env.AgentDeviceUUID;

  std::string wda_url;
  if (!udid.empty() && env.IosWdaDetails && WDA) {
    auto device = Devices ? Devices->Get(udid) : std::nullopt;
    if (!(device && device->IsEmulator)) {
      auto url = WDA->Start(helpers.ctx, udid, *env.IosWdaDetails);
      if (!url) return fail(Error::Wrap(url.error(), "start wda"));
      wda_url = *url;
      stops.Push([wda = WDA, udid] { wda->Stop(udid); });
    }
  }

  const payload::Split split = payload::SplitPayload(env.Raw);
  RunFields fields = ReadRunFields(split);
  WindowsStarted win;
  if (WinAppDriver &&
      (fields.application_type == "WINDOWS" || fields.application_type == "WINDOWS_UFT")) {
    auto wad = WinAppDriver->StartForRun(helpers.ctx);
    if (!wad) return fail(wad.error());
    win.winappdriver_url = wad->URL();
    stops.Push(wad->release);
  }
  if (Tarnwick && fields.application_type == "WINDOWS_ADVANCED") {
    auto twk = Tarnwick->StartForRun(helpers.ctx);
    if (!twk) return fail(twk.error());
    win.tarnwick_host = twk->host;
    win.tarnwick_port = twk->port;
    stops.Push(twk->release);
  }
  // A start that the dispatch context cut short may still have reported success.
  if (auto st = ctx.Check(); !st) return fail(st.error());
  helpers.Detach();

  payload::Sources src = HostSources();
  src.WdaURL = wda_url;
  if (WDA && !udid.empty()) src.MjpegPort = WDA->MjpegPortFor(udid);
  src.WinAppDriverURL = win.winappdriver_url;
  src.TarnwickHost = win.tarnwick_host;
  src.TarnwickPort = win.tarnwick_port;
  payload::SharedResources block = payload::Build(udid, src);

  payload::Edits edits;
  if (!src.AppiumURL.empty())
    edits.WebDriverSettings.emplace_back("webDriverServerUrl", src.AppiumURL);
  if (!udid.empty()) {
    if (!fields.browser.empty()) {
      edits.EnvSettings.emplace_back("mobileWebDriverExecutableDir",
                                     (fs::path(Config.RootDir) / "drivers").string());
    }
    if (auto v = DeviceBrowserVersion(Devices, udid, fields.browser); !v.empty()) {
      edits.EnvSettings.emplace_back("browserVersion", v);
    }
  } else if (auto spec = ResolveBrowser(*this, fields.browser, for_agent)) {
    if (!spec->Version.empty()) edits.EnvSettings.emplace_back("browserVersion", spec->Version);
    if (!spec->Binary.empty()) block.Browser = std::move(*spec);
  }
  edits.Block = &block;

  if (auto st = payload::WriteRaw(payload_path, payload::Apply(split, edits)); !st) {
    return fail(Error::Wrap(st.error(), "write payload"));
  }
  return Prepared{std::move(stops).Once(helpers.cancel)};
}

Result<std::vector<std::string>> SharedResources::DebuggerEnv() {
  std::call_once(debug_once_, [this] {
    debug_env_ = [this]() -> Result<std::vector<std::string>> {
      if (DebuggerCertPEM.empty() || DebuggerKeyPEM.empty()) {
        return Failf("no starter cert configured");
      }
      fs::path dir = fs::path(TempDir) / "debugger";
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (!ec) fs::permissions(dir, fs::perms::owner_all, ec);
      if (ec) return Failf("create cert dir: {}", ec.message());
      auto write = [](const fs::path& path, const std::string& data) -> Status {
        auto f = os::CreateFileWithMode(path, fs::perms::owner_read | fs::perms::owner_write);
        if (!f) return Fail(f.error());
        if (std::fwrite(data.data(), 1, data.size(), f->get()) != data.size() ||
            std::fflush(f->get()) != 0) {
          return Failf("write {}: {}", path.string(), std::strerror(errno));
        }
        return Ok();
      };
      fs::path cert = dir / "server.crt";
      fs::path key = dir / "server.key";
      if (auto st = write(cert, DebuggerCertPEM); !st) {
        return Fail(Error::Wrap(st.error(), "write cert"));
      }
      if (auto st = write(key, DebuggerKeyPEM); !st) {
        return Fail(Error::Wrap(st.error(), "write key"));
      }
      return std::vector<std::string>{"CV_DEBUGGER_ENABLED=true",
                                      "CV_TLS_CERT_PATH=" + cert.string(),
                                      "CV_TLS_KEY_PATH=" + key.string()};
    }();
  });
  return debug_env_;
}

Result<payload::SharedResources> SharedResources::SessionShared(
    const Context& ctx, const std::string& session_id, const std::string& udid,
    const std::string& platform, const std::string& app_type,
    const std::optional<devices::IosWdaDetails>& details) {
  payload::Sources src = HostSources();
  src.NuvoURL = Config.NuvoBrowserBaseURL;

  if (EqualFold(platform, "iOS") && !udid.empty() && WDA) {
    auto device = Devices ? Devices->Get(udid) : std::nullopt;
    if (!(device && device->IsEmulator)) {
      HelperContext wda_ctx(ctx);
      auto url = details && !details->WdaPresignedURL.empty()
                     ? WDA->Start(wda_ctx.ctx, udid, *details)
                     : WDA->StartInstalled(wda_ctx.ctx, udid);
      if (!url) {
        wda_ctx.cancel();
        return Fail(Error::Wrap(url.error(), "start wda for session"));
      }
      wda_ctx.Detach();
      src.WdaURL = *url;
      src.MjpegPort = WDA->MjpegPortFor(udid);
      std::function<void()> replaced;
      {
        std::lock_guard lock(win_mu_);
        auto& slot = session_wda_cancel_[udid];
        replaced = std::exchange(slot, wda_ctx.cancel);
      }
      if (replaced) replaced();
    }
  }

  // The session's Windows drivers, on a context of their own that their stop ends.
  HelperContext win_ctx(ctx);
  StopList stops;
  if (WinAppDriver && (app_type == "WINDOWS" || app_type == "WINDOWS_UFT")) {
    auto wad = WinAppDriver->StartForRun(win_ctx.ctx);
    if (!wad) {
      win_ctx.cancel();
      return Fail(Error::Wrap(wad.error(), "start winappdriver for session"));
    }
    src.WinAppDriverURL = wad->URL();
    stops.Push(wad->release);
  }
  if (Tarnwick && app_type == "WINDOWS_ADVANCED") {
    auto twk = Tarnwick->StartForRun(win_ctx.ctx);
    if (!twk) {
      stops.RunReverse();
      win_ctx.cancel();
      return Fail(Error::Wrap(twk.error(), "start tarnwick for session"));
    }
    src.TarnwickHost = twk->host;
    src.TarnwickPort = twk->port;
    stops.Push(twk->release);
  }
  win_ctx.Detach();
  if (stops.Empty()) {
    // Nothing of its own: the drivers of the session that holds them stay.
    win_ctx.cancel();
  } else {
    std::function<void()> replaced;
    {
      std::lock_guard lock(win_mu_);
      replaced = std::exchange(win_.stop, std::move(stops).Once(win_ctx.cancel));
      win_.owner = session_id;
    }
    if (replaced) replaced();
  }
  return payload::Build(udid, src);
}

void SharedResources::StopSessionWindows(const std::string& session_id) {
  std::function<void()> stop;
  {
    std::lock_guard lock(win_mu_);
    if (win_.owner != session_id || !win_.stop) return;
    stop = std::exchange(win_.stop, nullptr);
    win_.owner.clear();
  }
  stop();
}

void SharedResources::StopSessionWDA(const std::string& udid) {
  if (!WDA || udid.empty()) return;
  WDA->Stop(udid);
  std::function<void()> cancel;
  {
    std::lock_guard lock(win_mu_);
    if (auto it = session_wda_cancel_.find(udid); it != session_wda_cancel_.end()) {
      cancel = std::move(it->second);
      session_wda_cancel_.erase(it);
    }
  }
  if (cancel) cancel();
}

}  // namespace corvalt::client::session
