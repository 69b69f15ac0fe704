// Helpers' output: what the iOS tool and Xcode's simulator tool print, as the machine agent reads
// it: the "listen" stream's JSON lines, the JSON replies of "info" and "info display", the lines
// of the tunnel agent's log, the developer-image address in the mount tool's output (and its
// asset-proxy form and unpacked folder), and simctl's lists. The first byte picks the reader.
#include <filesystem>

#include "corvalt-client/internal/ios/decode.h"
#include "corvalt-client/internal/ios/mount.h"
#include "corvalt-client/internal/ios/simctl.h"
#include "fuzz/input.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace corvalt::client;

using corvalt::fuzz::Check;

// Removed with what it holds when the program ends.
const fs::path& ImagesDir() {
  static const corvalt::testing::TempDir home("corvalt-fuzz-ios");
  static const fs::path dir = [] {
    auto d = home / "cache" / "ios-developer-images";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvalt::fuzz::Input in(data, size);
  uint8_t kind = in.Byte();
  switch (kind % 6) {
    case 0:
      while (!in.empty()) (void)ios::DecodeListenEvent(in.Field());
      break;
    case 1:
      if (auto obj = ios::DecodeObject(in.Rest())) {
        std::string s;
        int64_t n = 0;
        for (const char* key :
             {"DeviceName", "ProductType", "ProductVersion", "CPUArchitecture", "level", "msg"}) {
          (void)ios::StringField(*obj, key, s);
        }
        for (const char* key : {"width", "height", "DeviceID"}) (void)ios::IntField(*obj, key, n);
      }
      break;
    case 2: {
      std::string_view host = in.Field();
      std::string_view proxy = in.Field();
      std::string_view output = in.Rest();
      std::string url = ios::ExtractDevImageURL(output, host);
      if (!url.empty()) {
        Check(url.rfind("https://" + std::string(host) + "/", 0) == 0);
        (void)ios::ProxyImageURL(url, host, proxy);
      }
      std::string dir = ios::PersonalizedRestoreDir(ImagesDir().string(), output, host);
      if (!dir.empty()) Check(dir.rfind(ImagesDir().string() + "/", 0) == 0);
      break;
    }
    case 3:
      (void)ios::ParseBootedDevices(in.Rest());
      break;
    case 4:
      (void)ios::ParseDeviceTypes(in.Rest());
      break;
    default: {
      auto [w, h] = ios::ParseScreenSize(in.Field());
      Check(w >= 0 && h >= 0);
      (void)ios::OSVersion(in.Rest());
      break;
    }
  }
  return 0;
}
