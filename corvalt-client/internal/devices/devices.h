// Attached mobile devices in one registry (the cloud, the control API and the heartbeat share
// its record form), device reservations by runs and sessions, and installed-browser detection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/json/json.h"

namespace corvalt::client::devices {

struct Browser {
  std::string Name;
  std::string Version;
  int64_t Arch = 0;
  int64_t MajorVersion = 0;  // the number before the first dot of Version
  std::string Path;          // never written to JSON

  friend bool operator==(const Browser&, const Browser&) = default;
  void WriteJson(json::Writer& w) const;
};

struct Device {
  std::string UniqueID;
  std::string Name;
  std::string OSName;  // "ANDROID" or "IOS"
  std::string OSVersion;
  std::string APILevel;
  std::string ProductModel;
  std::string ABI;
  bool IsEmulator = false;
  bool IsOnline = false;
  bool IsInitialised = false;
  int64_t ScreenWidth = 0;
  int64_t ScreenHeight = 0;
  std::string Error;
  std::vector<Browser> BrowserList;

  friend bool operator==(const Device&, const Device&) = default;
  bool Equal(const Device& other) const { return *this == other; }
  // The first browser entry with exactly this name (case-sensitive).
  std::optional<devices::Browser> FindBrowser(std::string_view name) const {
    for (const auto& b : BrowserList) {
      if (b.Name == name) return b;
    }
    return std::nullopt;
  }
  void WriteJson(json::Writer& w) const;
};

// The WebDriverAgent details an iOS run or session brings along.
struct IosWdaDetails {
  std::string WdaPresignedURL;
  std::string XcTestRemoteURL;
  std::string XcTestRunFileURL;
  std::string IntegrationAppURL;
};

using DeviceHook = std::function<void(const Device&)>;

class Registry {
 public:
  // Stores the record under its id, replacing the earlier one whole. The added hooks run when
  // the id was not known, the change watchers when the record is new or differs. Returns
  // whether it changed.
  bool Upsert(const Device& device);
  // Deletes the record; when one was there the removed hooks and then the watchers run.
  bool Remove(const std::string& udid);
  std::vector<Device> Snapshot() const;
  std::optional<Device> Get(const std::string& udid) const;

  // Callbacks run on the task that adds or removes a device, in attachment order, outside the
  // registry's lock (they may call back into it).
  void OnChange(std::function<void()> fn);
  void OnDeviceAdded(DeviceHook fn);
  void OnDeviceRemoved(DeviceHook fn);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Device> devices_;
  std::vector<std::function<void()>> watchers_;
  std::vector<DeviceHook> added_;
  std::vector<DeviceHook> removed_;
};

std::shared_ptr<Registry> NewRegistry();

// A device held by a run or a session; compared by identity.
extern const Error kErrDeviceBusy;  // "device reserved by another execution"

class Reservations {
 public:
  // kErrDeviceBusy when another holder has the device; reserving again for the same holder
  // changes nothing.
  Status Reserve(const std::string& udid, const std::string& holder);
  // Only the holder's own reservation is released.
  void Release(const std::string& udid, const std::string& holder);
  std::string Holder(const std::string& udid) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> holders_;
};

std::shared_ptr<Reservations> NewReservations();

// "IS_DOCKER_ENV" equal to "true" in any letter case.
bool DockerEnabled();

// A program that did not answer "--version" in time: with a cache, not asked again until it
// changes.
extern const Error kErrVersionNoAnswer;

// Runs "<program> --version" and returns what it prints on standard output; fails with
// kErrVersionNoAnswer when the program gives no answer in time.
using VersionProbe = std::function<Result<std::string>(const std::string& program)>;
// The probe used unless another is given: the program itself (no shell), 5 s to answer.
Result<std::string> ProbeVersion(const std::string& program);

// Versions read from "--version", kept per executable path and modification time, and what
// each PATH directory lacked, kept while the directory's modification time stays.
class VersionCache;
std::shared_ptr<VersionCache> NewVersionCache();

struct DetectOptions {
  // Environment lookup; defaults to the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Defaults to running "<program> --version" directly (no shell), given 5 s to answer.
  VersionProbe probe;
  // Defaults to the process's own cache with the default probe, and to none with another probe.
  std::shared_ptr<VersionCache> versions;
};

// The installed browsers. In container mode those named by "CHROME", "FIREFOX" and "EDGE" with
// the versions of "CHROME_VERSION", "FIREFOX_VERSION" and "EDGE_VERSION". Otherwise the first
// program on PATH of each browser (Chrome: google-chrome-stable, google-chrome, chromium,
// chromium-browser; Edge: microsoft-edge-stable, microsoft-edge; Firefox: firefox, firefox-esr)
// with the first dotted number its "--version" prints; a program without one is not listed.
// Versions (and programs that gave no answer in time) are kept per executable path and
// modification time, so a heartbeat does not start the browsers again; with that cache, a PATH directory is not searched again for a program it
// lacked until it changes. Chrome for Testing from the install root comes last when provisioned.
// Every entry has the architecture 64. Never fails.
Result<std::vector<Browser>> Detect(bool container_mode, const std::string& root_dir,
                                    const DetectOptions& options = {});

// One browser as the control route lists it.
struct Local {
  std::string Name;
  std::string Version;
  std::string Engine;  // "chromium", "firefox" or "webkit"
  std::string Binary;  // left out of the JSON when empty

  friend bool operator==(const Local&, const Local&) = default;
  void WriteJson(json::Writer& w) const;
};

// Detect, mapped to engines; Internet Explorer is dropped. An empty result is an empty list.
Result<std::vector<Local>> LocalList(bool container_mode, const std::string& root_dir,
                                     const DetectOptions& options = {});

// A browser the client provisions into its install root.
struct Provisioned {
  std::string Path;
  std::string Version;  // from the folder's "version.properties"; may be empty
};
// "<root>/browsers/chrome_for_testing/chrome" when it is a file.
std::optional<Provisioned> ChromeForTestingBinary(const std::string& root_dir);
// "<root>/browsers/playwright_webkit/Playwright" when it is a file.
std::optional<Provisioned> WebKitBinary(const std::string& root_dir);

// The number before the first dot of a version text; 0 when that is not a number.
int64_t MajorVersion(std::string_view version);

}  // namespace corvalt::client::devices
