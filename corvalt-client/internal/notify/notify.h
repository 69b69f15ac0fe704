// Desktop notifications of mobile devices, emulators and simulators that connect or disconnect.
// A headless host (no desktop, or a container) only logs them; elsewhere each one is shown by
// notify-send on a task of its own, so the device registry's hook returns at once, and a
// notification that cannot be shown is logged at debug and forgotten.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/devices/devices.h"
#include "foundation/log/log.h"

namespace corvalt::client::notify {

// The product logo shown as every notification's icon.
std::string_view LogoPNG();

// "Device"; "Emulator" for an emulator; "Simulator" for an emulator whose OS is "IOS".
std::string Noun(const devices::Device& d);
// The device's name, else its identifier.
std::string Label(const devices::Device& d);

struct Options {
  // The program that shows a notification, looked up in PATH when it has no slash.
  std::string program = "notify-send";
  // Folder where the logo is written once for the program to read; empty: the system's
  // temporary folder.
  std::string icon_dir;
  // A notification that takes longer than this is given up (its program killed).
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

class Manager {
 public:
  Manager(bool headless, log::Logger logger, Options options = {});
  // Ends the notifications still being shown and waits for their tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void DeviceConnected(const devices::Device& d);
  void DeviceDisconnected(const devices::Device& d);

  bool Headless() const { return headless_; }
  // Waits until every notification started so far has been shown or given up.
  void Wait();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Notify(const std::string& title, const std::string& body);
  void Show(std::stop_token stop, const std::string& title, const std::string& body);
  Result<std::string> IconPath();

  const bool headless_;
  const log::Logger log_;
  const Options options_;

  std::mutex mu_;  // guards tasks_ and icon_path_
  std::vector<Task> tasks_;
  std::string icon_path_;
};

// Headless when IsHeadless or IsDocker is on. The logo goes into the data directory's temp
// folder.
std::shared_ptr<Manager> New(const config::Config& cfg, const log::Logger& logger);

}  // namespace corvalt::client::notify
