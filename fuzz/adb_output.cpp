// Helpers' output: what adb prints, as the Android bridge reads it: the device list
// ("adb devices"), a package's version dump ("dumpsys package"), the screen size ("wm size") and
// the property values a device's name is made of. The first byte picks the reader.
#include "corvalt-client/internal/android/android.h"
#include "fuzz/input.h"

namespace {

using namespace corvalt::client;

using corvalt::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvalt::fuzz::Input in(data, size);
  uint8_t kind = in.Byte();
  switch (kind % 4) {
    case 0: {
      std::string_view out = in.Rest();
      for (const auto& d : android::ParseDevices(out)) {
        Check(!d.UDID.empty() && d.UDID.size() <= out.size());
      }
      break;
    }
    case 1:
      (void)android::ParseVersionName(in.Rest());
      break;
    case 2:
      if (auto s = android::ParseScreenSize(in.Rest())) (void)s;
      break;
    default: {
      std::string_view manufacturer = in.Field();
      std::string_view model = in.Field();
      std::string_view udid = in.Rest();
      (void)android::CleanNamePart(manufacturer);
      std::string name = android::PhysicalName(manufacturer, model, udid);
      Check(name.size() >= udid.size());
      break;
    }
  }
  return 0;
}
