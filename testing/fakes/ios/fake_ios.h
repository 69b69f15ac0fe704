// A test's install root with the scripted fake of the iOS device tool at ios/ios, and, on
// demand, the image mounter and xcrun. The fake reads its answers from the script written here
// and records every call; FAKE_IOS_DIR (set by the constructor for this process and its
// children) tells it where both live.
#pragma once

#include <string>
#include <vector>

#include "foundation/json/nlohmann.h"
#include "testing/support/run_program.h"

namespace corvalt::testing {

class FakeIOS {
 public:
  FakeIOS();
  // The install root (the tool is at <root>/ios/ios).
  const std::string& Root() const { return root_; }
  // The fake tool at <root>/ios/ios of another install root too.
  void InstallToolAt(const std::string& root) const;
  // The folder FAKE_IOS_DIR names, for a child started with an environment of its own.
  const std::string& StateDir() const { return state_; }
  // Creates the file that an "await" piece of the script waits for.
  void Release(const std::string& name) const;
  // A folder of its own for xcrun: put it in front of PATH with UsePathWithXcrun.
  std::string InstallMounter();
  std::string InstallXcrun();
  // PATH set to the xcrun folder and the system folders the fake itself needs.
  void UsePathWithXcrun();
  // Replaces the script: {"rules": [...]} as fake_tool.py describes.
  void SetScript(const nlohmann::json& script);
  // Shorthand: rules matched in the order given. A braced list of one rule arrives as that rule
  // itself, not as a list: it is taken as the list of that one.
  void SetRules(const nlohmann::json& rules) {
    SetScript({{"rules", rules.is_array() ? rules : nlohmann::json::array({rules})}});
  }
  // Rules that let the tool act as a device (fake_tool.py's "act"s) for apps, install,
  // uninstall, tunnel ls, ps, kill, runwda and forward; put a test's own rules in front.
  static nlohmann::json DeviceRules();
  // A rule's answer that prints `text` on the standard output.
  static nlohmann::json Out(const std::string& text) {
    return {{"out", nlohmann::json::array({nlohmann::json::array({"stdout", text})})}};
  }
  // The device's state as the acts keep it ({"apps", "tunnel", "runner"}); replaced whole.
  void SetDevice(const std::string& udid, const nlohmann::json& state) const;
  nlohmann::json Device(const std::string& udid) const;
  // Every call so far: {"program", "args", "pid"}.
  std::vector<nlohmann::json> Calls() const;
  // The calls whose "<program> <args>" line starts with `prefix`.
  std::vector<std::vector<std::string>> CallsOf(const std::string& prefix) const;

 private:
  TempDir dir_;
  std::string root_;
  std::string state_;
};

}  // namespace corvalt::testing
