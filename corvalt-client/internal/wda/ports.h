// The loopback host port each iOS device's WebDriverAgent is forwarded to, kept stable across
// runs and restarts in "ios-wda-ports.json" in the data directory: a remembered port is handed
// out again while it can still be bound on 127.0.0.1, else the system picks a new one, which is
// remembered. Ports are never compared across devices: two devices may remember the same port,
// and whichever starts second finds it taken and gets another.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "foundation/base/error.h"

namespace corvalt::client::wda {

inline constexpr std::string_view kPortsFile = "ios-wda-ports.json";

// A port and, when the new choice could not be written down, that error: the port is usable
// all the same (it stays in the map for the next call).
struct PortChoice {
  int port = 0;
  Status persisted;
};

class PortMgr {
 public:
  // Loads the map at once; a missing, unreadable or invalid file counts as empty.
  explicit PortMgr(const std::filesystem::path& data_dir);

  // The device's port, or an error when no port could be taken at all.
  Result<PortChoice> PortFor(const std::string& udid);

  // Whether a TCP listener on 127.0.0.1:<port> can be opened now (it is closed at once).
  static bool Bindable(int port);
  // A port the system chooses for a listener on 127.0.0.1 (the listener is closed again).
  static Result<int> FreeLoopbackPort();

 private:
  Status Save();

  const std::filesystem::path path_;
  std::mutex mu_;
  std::map<std::string, int> by_udid_;
};

}  // namespace corvalt::client::wda
