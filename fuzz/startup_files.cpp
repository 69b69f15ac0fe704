// Files read at start, written with the input's bytes into a scratch data folder and read the
// way the machine agent reads them: args.yml (the saved start-up keys), config/agent.properties
// (the identity; its encoding must read back as the same map, and the Java agent's ports come
// from it), the WebDriverAgent port map and install marks, and the version marks of provisioned
// tools. The first byte picks the file.
#include <filesystem>
#include <fstream>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/identity/properties.h"
#include "corvalt-client/internal/provisioning/provisioning.h"
#include "corvalt-client/internal/wda/marks.h"
#include "corvalt-client/internal/wda/ports.h"
#include "fuzz/input.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace corvalt::client;

using corvalt::fuzz::Check;

// Removed with what it holds when the program ends.
const fs::path& DataDir() {
  static const corvalt::testing::TempDir dir = [] {
    corvalt::testing::TempDir d("corvalt-fuzz-startup");
    fs::create_directories(d / "config");
    fs::permissions(d, fs::perms::owner_all);
    return d;
  }();
  return dir;
}

void Write(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvalt::fuzz::Input in(data, size);
  uint8_t kind = in.Byte();
  std::string_view text = in.Rest();
  const fs::path& dir = DataDir();
  switch (kind % 5) {
    case 0: {
      fs::path path = dir / "args.yml";
      Write(path, text);
      (void)config::LoadArgs(path.string());
      break;
    }
    case 1: {
      if (auto map = identity::ParseProperties(text)) {
        auto again = identity::ParseProperties(identity::EncodeProperties(*map));
        Check(again.has_value() && *again == *map);
      }
      Write(dir / "config" / "agent.properties", text);
      auto ports = control::ReadJavaAgentPorts(dir.string());
      for (int64_t p : {ports.DebuggerPort, ports.DebuggerHTTPSPort, ports.HTTPPort,
                        ports.HTTPSPort, ports.SkiffServerPort}) {
        Check(p >= 1 && p <= 65535);
      }
      identity::Properties props((dir / "config" / "agent.properties").string());
      (void)props.Load();
      (void)props.GetBool("agent.registered");
      break;
    }
    case 2: {
      Write(dir / std::string(wda::kPortsFile), text);
      wda::PortMgr ports(dir);
      break;
    }
    case 3: {
      // The install marks: whatever the file held, a mark recorded now reads back.
      Write(dir / std::string(wda::kMarksFile), text);
      wda::WdaMarks marks(dir);
      (void)marks.Recorded("u1");
      (void)marks.Matches("u2", "\"etag\"");
      if (marks.Record("u1", "\"etag-1\"")) {
        wda::WdaMarks again(dir);
        Check(again.Recorded("u1") == std::optional<std::string>("\"etag-1\""));
      }
      break;
    }
    default: {
      fs::path path = dir / "version.properties";
      Write(path, text);
      (void)provisioning::ReadVersion(path.string());
      (void)provisioning::ReadProperty(path.string(), "packaging");
      break;
    }
  }
  return 0;
}
