#include "testing/fakes/ios/fake_ios.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvalt::testing {

namespace fs = std::filesystem;

namespace {

void Link(const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(CORVALT_FAKE_IOS_TOOL, at);
}

}  // namespace

FakeIOS::FakeIOS() : root_(dir_.Join("root")), state_(dir_.Join("fake")) {
  fs::create_directories(state_);
  Link(fs::path(root_) / "ios" / "ios");
  ::setenv("FAKE_IOS_DIR", state_.c_str(), 1);
}

void FakeIOS::InstallToolAt(const std::string& root) const { Link(fs::path(root) / "ios" / "ios"); }

void FakeIOS::Release(const std::string& name) const { std::ofstream(state_ + "/" + name) << "go"; }

std::string FakeIOS::InstallMounter() {
  auto p = fs::path(root_) / "ios" / "libimobiledevice" / "ideviceimagemounter";
  Link(p);
  return p.string();
}

std::string FakeIOS::InstallXcrun() {
  auto p = fs::path(dir_.Join("xcrun-bin")) / "xcrun";
  Link(p);
  return p.string();
}

void FakeIOS::UsePathWithXcrun() {
  std::string path = dir_.Join("xcrun-bin") + ":/usr/bin:/bin";
  ::setenv("PATH", path.c_str(), 1);
}

void FakeIOS::SetScript(const nlohmann::json& script) {
  // Counters belong to the script they count for.
  for (const auto& e : fs::directory_iterator(state_)) {
    if (e.path().filename().string().rfind("count-", 0) == 0) fs::remove(e.path());
  }
  const std::string tmp = state_ + "/script.json.tmp";
  std::ofstream(tmp) << script.dump();
  fs::rename(tmp, state_ + "/script.json");
}

nlohmann::json FakeIOS::DeviceRules() {
  auto rule = [](const char* match, const char* act) {
    return nlohmann::json{{"match", match}, {"seq", {{{"act", act}}}}};
  };
  return nlohmann::json::array(
      {rule("ios apps --list *", "apps"), rule("ios install --path *", "install"),
       rule("ios uninstall *", "uninstall"), rule("ios tunnel ls", "tunnel"),
       rule("ios ps *", "ps"), rule("ios kill *", "kill"), rule("ios runwda *", "runwda"),
       rule("ios forward *", "forward")});
}

void FakeIOS::SetDevice(const std::string& udid, const nlohmann::json& state) const {
  const std::string path = state_ + "/device-" + udid + ".json";
  std::ofstream(path + ".tmp") << state.dump();
  fs::rename(path + ".tmp", path);
}

nlohmann::json FakeIOS::Device(const std::string& udid) const {
  std::ifstream in(state_ + "/device-" + udid + ".json");
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

std::vector<nlohmann::json> FakeIOS::Calls() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(state_ + "/calls.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

std::vector<std::vector<std::string>> FakeIOS::CallsOf(const std::string& prefix) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : Calls()) {
    std::string line = c["program"].get<std::string>();
    auto args = c["args"].get<std::vector<std::string>>();
    for (const auto& a : args) line += " " + a;
    if (line.rfind(prefix, 0) == 0) out.push_back(args);
  }
  return out;
}

}  // namespace corvalt::testing
