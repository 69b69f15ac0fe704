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

// Runs a program with arguments and returns its standard output ("--version" probes).
using VersionProbe = std::function<Result<std::string>(const std::string& program)>;

struct DetectOptions {
  // Environment lookup; defaults to the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Defaults to running "<program> --version" with a bounded wait.
  VersionProbe probe;
};

// The installed browsers. In container mode those named by "CHROME", "FIREFOX" and "EDGE" with
// the versions of "CHROME_VERSION", "FIREFOX_VERSION" and "EDGE_VERSION"; otherwise the
// browsers found on PATH with the version their "--version" prints. Chrome for Testing from the
// install root is appended when installed. Every entry has the architecture 64. Never fails.
Result<std::vector<Browser>> Detect(bool container_mode, const std::string& root_dir,
                                    const DetectOptions& options = {});

// The number before the first dot of a version text; 0 when that is not a number.
int64_t MajorVersion(std::string_view version);

}  // namespace corvalt::client::devices
