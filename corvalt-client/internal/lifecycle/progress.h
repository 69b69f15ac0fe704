// Start-up progress: the state of the four start-up tasks and the start-up and device errors,
// reported under "startup" by the control server's status route.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/json.h"

namespace corvalt::client::lifecycle {

using State = std::string;
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kInProgress = "in-progress";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kSkipped = "skipped";

inline constexpr std::string_view kBrowserScan = "browserScan";
inline constexpr std::string_view kAndroidDeviceScan = "androidDeviceScan";
inline constexpr std::string_view kIOSDeviceScan = "iosDeviceScan";
inline constexpr std::string_view kGRPCStartup = "gRPCStartup";

struct Task {
  std::string name;
  std::string label;
  State state;
};

struct InitError {
  std::string key;
  std::string message;
};

struct DeviceError {
  std::string device;
  std::string code;
  std::string message;
  std::string troubleshoot_url;
};

struct Snapshot {
  std::vector<Task> tasks;  // always the four tasks, in their fixed order
  std::vector<InitError> init_errors;
  std::vector<DeviceError> device_errors;
  bool done = false;

  // {"tasks":[...],"initErrors":null|[...],"deviceErrors":null|[...],"done":b}; an empty error
  // list is written as null, as the pages that read it expect.
  void WriteJson(json::Writer& w) const;
  std::string ToJson() const;
};

class Tracker {
 public:
  // Every task "pending", no errors.
  Tracker();

  // Replaces the state of one of the four tasks; any other name changes nothing.
  void SetState(std::string_view task, std::string_view state);
  // A copy of everything, taken under the lock.
  lifecycle::Snapshot Snapshot() const;

  void AddInitError(std::string key, std::string message);
  void AddDeviceError(std::string device, std::string code);

 private:
  mutable std::mutex mu_;
  std::map<std::string, State, std::less<>> states_;
  std::vector<InitError> init_errors_;
  std::vector<DeviceError> device_errors_;
};

}  // namespace corvalt::client::lifecycle
