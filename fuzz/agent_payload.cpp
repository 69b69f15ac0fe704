// JSON from outside: the execution payload decoder of the execution agent. The first byte picks
// the record (the run payload, or one of the members decoded on their own later: a suite, a test
// case, data-driven iterations, the driver settings, the accessibility details...); records that
// are written again must come out as valid JSON.
#include "corvalt-agent/internal/models/models.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "fuzz/input.h"

namespace {

namespace models = corvalt::agent::models;

using corvalt::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvalt::fuzz::Input in(data, size);
  uint8_t kind = in.Byte();
  std::string_view text = in.Rest();
  switch (kind % 12) {
    case 0:
      (void)models::DecodeRunPayload(text);
      break;
    case 1:
      (void)models::Decode<models::EnvironmentEntity>(text);
      break;
    case 2:
      (void)models::Decode<models::EnvironmentSettings>(text);
      break;
    case 3:
      (void)models::Decode<models::ExecutionSettingEntity>(text);
      break;
    case 4:
      (void)models::Decode<models::TestSuiteEntity>(text);
      break;
    case 5:
      (void)models::Decode<models::TestCaseEntity>(text);
      break;
    case 6:
      (void)models::Decode<std::vector<models::TestCaseEntity>>(text);
      break;
    case 7:
      (void)models::Decode<models::MervanaPluginNlpEntity>(text);
      break;
    case 8:
      (void)models::Decode<models::WebDriverSettingsDTO>(text);
      break;
    case 9:
      (void)models::Decode<models::SharedResources>(text);
      break;
    case 10:
      if (auto d = models::Decode<models::AccessibilityTestingDetailsEntity>(text)) {
        Check(corvalt::json::Valid(models::Encode(*d)));
      }
      break;
    default:
      if (auto d = models::Decode<models::CallBackInfoEntity>(text)) {
        Check(corvalt::json::Valid(models::Encode(*d)));
      }
      (void)models::HasUUIDForm(text);
      break;
  }
  return 0;
}
