// The payload file of a run or an interactive session, and its `shared_resources` block: the
// addresses of the local helpers this machine keeps ready for the child engine (Appium, adb, the
// iOS WebDriverAgent ports, the browser binary, the Windows desktop drivers, the asset proxy, the
// API-step sidecar, the nuvo browser agent). Nothing here keeps state.
//
// The file is compact JSON whose top-level members come out in ascending byte order of their
// keys; every other value keeps its member order and number text (the engines parse it, but a
// re-ordered or re-numbered document is not what the web application sent).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvalt-client/internal/devices/devices.h"
#include "foundation/base/error.h"
#include "foundation/json/json.h"

namespace corvalt::client::payload {

// The adb server every device run talks to; always the standard local address.
struct ADBEndpoint {
  std::string Host = "127.0.0.1";
  int64_t Port = 5037;
};

struct HostPort {
  std::string Host;
  int64_t Port = 0;
};

// Every member is left out when empty or 0, so the object may be written as {}.
struct IOSEndpoints {
  int64_t WdaPort = 0;
  int64_t MjpegPort = 0;
  std::string TunneldURL;  // part of the format; never filled here
  std::string SupervisionP12Path;
  std::string SupervisionP12Password;  // secret: never logged
};

struct BrowserSpec {
  std::string Name;  // "ChromeForTesting", "PlaywrightWebkit", "Chrome" or "Edge"
  std::string Binary;
  std::string Version;
};

struct WindowsEndpoints {
  std::string WinAppDriverURL;
  std::optional<HostPort> Tarnwick;
};

// The block, members in the order they are written.
struct SharedResources {
  std::string AppiumURL;                    // "appium_url", when not empty
  std::optional<ADBEndpoint> ADB;           // "adb"
  std::string DeviceUDID;                   // "device_udid", when not empty
  std::optional<IOSEndpoints> IOS;          // "ios"
  std::optional<BrowserSpec> Browser;       // "browser"
  std::optional<WindowsEndpoints> Windows;  // "windows"
  std::string AssetProxyURL;                // "asset_proxy_url", when not empty
  std::string APISidecarURL;                // "api_sidecar_url", when not empty
  std::string NuvoURL;                      // "nuvo_url", when not empty

  void WriteJson(json::Writer& w) const;
  // The block as compact JSON.
  std::string Json() const;
};

// What the block is built from.
struct Sources {
  std::shared_ptr<devices::Registry> Registry;  // may be null
  std::string AppiumURL;
  std::string WdaURL;
  int64_t MjpegPort = 0;
  std::string AssetProxyURL;
  std::string APISidecarURL;
  std::string IOSSupervisionP12Path;
  std::string IOSSupervisionP12Password;
  std::string WinAppDriverURL;
  std::string TarnwickHost;
  int64_t TarnwickPort = 0;
  std::string NuvoURL;
};

// The block for a device (udid may be empty). `ios` only for a device registered with the OS
// name "IOS"; `browser` is left for the caller.
SharedResources Build(const std::string& udid, const Sources& src);

// The port of a WebDriverAgent URL; 0 when the text is empty, no URL or has no port.
int64_t WdaPort(std::string_view url);

// The payload with `shared_resources` set to the block (replacing one it carries), top-level keys
// sorted, compact. A payload that is empty, not JSON or not an object comes back unchanged.
std::string InjectSharedResources(std::string_view raw, const SharedResources& block);

// Writes the bytes to "<path>.tmp" (mode 0600) and renames that onto the path. After a failed
// rename the ".tmp" file stays behind.
Status WriteRaw(const std::filesystem::path& path, std::string_view data);

// One pass over a payload: replaces or adds string members inside the top-level objects
// "envSettings" and "webDriverSettings", and sets `shared_resources`. The edited objects get their
// keys sorted like the top level; a member that is not an object is replaced by one holding only
// the edited keys. Returns the payload unchanged when it is not a JSON object.
struct Edits {
  std::vector<std::pair<std::string, std::string>> EnvSettings;
  std::vector<std::pair<std::string, std::string>> WebDriverSettings;
  const SharedResources* Block = nullptr;  // none: no `shared_resources` change
};
std::string Apply(std::string_view raw, const Edits& edits);

// A payload's top-level members, split once for readers and for Apply: views into the payload's
// text, which must outlive them. No members when the payload is empty, not JSON, JSON null or not
// an object.
struct Split {
  std::string_view Raw;
  std::optional<std::vector<json::RawMemberView>> Members;
};
Split SplitPayload(std::string_view raw);
std::string Apply(const Split& payload, const Edits& edits);

}  // namespace corvalt::client::payload
