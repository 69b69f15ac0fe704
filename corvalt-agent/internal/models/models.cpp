#include "corvalt-agent/internal/models/models.h"

#include <cctype>

#include "corvalt-agent/internal/enums/enums.h"
#include "foundation/json/json.h"

namespace corvalt::agent::models {
namespace {

void OmitEmpty(json::Writer& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Member(key, value);
}

void WriteCallBackInfo(json::Writer& w, const CallBackInfoEntity& info) {
  w.BeginObject();
  OmitEmpty(w, "callbackUrl", info.callback_url);
  if (!info.metadata.empty()) {
    w.Key("metadata").SortedObject(info.metadata, [](json::Writer& w, const std::string& v) {
      w.String(v);
    });
  }
  w.EndObject();
}

}  // namespace

std::optional<StringMap> PlanRecoveryPayload(const ExecutionSettingEntity* settings) {
  if (settings == nullptr) return std::nullopt;
  StringMap payload;
  if (settings->recovery_action == enums::RecoverAction::kRunNextStep) {
    payload["recoveryAction"] = settings->recovery_action;
  }
  if (settings->on_step_pre_requisite_fail == enums::RecoverAction::kRunNextStep) {
    payload["onStepPreRequisiteFail"] = settings->on_step_pre_requisite_fail;
  }
  if (payload.empty()) return std::nullopt;
  return payload;
}

std::string Encode(const CallBackInfoEntity& info) {
  json::Writer w;
  WriteCallBackInfo(w, info);
  // Only strings and a string map go in: the writer cannot fail on them.
  return w.Finish().value();
}

std::string Encode(const AccessibilityTestingDetailsEntity& d) {
  json::Writer w;
  w.BeginObject();
  OmitEmpty(w, "resultPresignedUrl", d.result_presigned_url);
  OmitEmpty(w, "screenshotPresignedUploadUrl", d.screenshot_presigned_upload_url);
  OmitEmpty(w, "pageSourcePreSignedUploadUrl", d.page_source_pre_signed_upload_url);
  if (d.accessibility_enabled) w.Member("accessibilityEnabled", *d.accessibility_enabled);
  OmitEmpty(w, "pageSource", d.page_source);
  if (d.callback_info) {
    w.Key("callbackInfo");
    WriteCallBackInfo(w, *d.callback_info);
  }
  OmitEmpty(w, "accessibilitySubmissionBaseUrl", d.accessibility_submission_base_url);
  OmitEmpty(w, "screenshotPresignedDownloadUrl", d.screenshot_presigned_download_url);
  OmitEmpty(w, "pageSourcePreSignedDownloadUrl", d.page_source_pre_signed_download_url);
  OmitEmpty(w, "accessibilityTestingType", d.accessibility_testing_type);
  w.EndObject();
  return w.Finish().value();
}

bool HasUUIDForm(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace corvalt::agent::models
