// JSON from outside: an execution environment as the run poll or the push stream delivers it,
// decoded and turned into the payload file of the run (PreparePayload: Appium address, browser
// version and binary, driver folder, the shared_resources block), with fake helpers. The file
// written must be one valid JSON document.
#include <cstdlib>
#include <filesystem>

#include "corvalt-client/internal/session/session.h"
#include "foundation/json/json.h"
#include "foundation/os/file.h"
#include "fuzz/input.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace corvalt;
using namespace corvalt::client;

using corvalt::fuzz::Check;

class FakeWDA final : public wda::WebDriverAgent {
 public:
  int MjpegPortFor(const std::string&) override { return 9100; }
  Result<std::string> Start(const Context&, const std::string&,
                            const devices::IosWdaDetails&) override {
    return std::string("http://127.0.0.1:8100");
  }
  Result<std::string> StartInstalled(const Context&, const std::string&) override {
    return std::string("http://127.0.0.1:8101");
  }
  Result<std::string> Restart(const Context&, const std::string&,
                              const devices::IosWdaDetails&) override {
    return std::string("http://127.0.0.1:8100");
  }
  void Stop(const std::string&) override {}
};

class FakeDriver final : public control::WindowsDriver {
 public:
  explicit FakeDriver(int port) : port_(port) {}
  Result<Started> StartForRun(const Context&) override {
    return Started{"127.0.0.1", port_, [] {}};
  }

 private:
  const int port_;
};

class FakeAppium final : public control::AppiumURLProvider {
 public:
  std::string URL() const override { return "http://127.0.0.1:4723"; }
};

struct World {
  fs::path dir;
  std::shared_ptr<session::SharedResources> res;
};

World& TheWorld() {
  // The world is never taken down (its parts may still be in use as the program ends); its
  // folder is removed with what it holds when the program ends.
  static const corvalt::testing::TempDir home("corvalt-fuzz-payload");
  static World* world = [] {
    auto* w = new World;
    w->dir = home;
    config::Config cfg;
    cfg.RootDir = (w->dir / "root").string();
    cfg.AssetProxyURL = "https://assets.example";
    w->res = session::NewResources(devices::NewRegistry(), cfg, (w->dir / "temp").string());
    w->res->Devices->Upsert({.UniqueID = "ios-1", .OSName = "IOS"});
    w->res->Devices->Upsert({.UniqueID = "ios-sim", .OSName = "IOS", .IsEmulator = true});
    w->res->Devices->Upsert({.UniqueID = "and-1",
                             .OSName = "ANDROID",
                             .BrowserList = {{"Chrome", "120.0.6099.43", 64, 120, ""}}});
    w->res->SetMobile(std::make_shared<FakeAppium>(), std::make_shared<FakeWDA>());
    w->res->SetWindows(std::make_shared<FakeDriver>(4723), std::make_shared<FakeDriver>(4725));
    // No browser is looked for on this machine: none is installed, as far as runs can tell.
    w->res->BrowserDetect.getenv = [](const std::string&) -> std::optional<std::string> {
      return std::nullopt;
    };
    w->res->BrowserDetect.probe = [](const std::string&) -> Result<std::string> {
      return Failf("not installed");
    };
    return w;
  }();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)session::IsDebugRun(raw);
  auto env = webapp::DecodeEnvironment(raw);
  if (!env) return 0;
  Check(env->Raw == raw);
  fs::path path = world.dir / "run.json";
  auto prepared = world.res->PreparePayload(Context::Background(), *env, path, true);
  if (!prepared) return 0;
  auto written = os::ReadFile(path, 1 << 22);
  Check(written.has_value());
  Check(json::Valid(*written));
  prepared->Cleanup();
  std::error_code ec;
  fs::remove(path, ec);
  return 0;
}
