#include "corvalt-agent/internal/engine/runner/testcase/convert.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include "foundation/base/duration.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"

namespace corvalt::agent::testcase {
namespace {

// Compiled once: conversions of every case use them.
const RE2& PresignedURL() {
  static const RE2 re(R"(https?://[^"'\\\t\n\f\r ]*X-Amz-[^"'\\\t\n\f\r ]*)");
  return re;
}
const RE2& SigningParam() {
  static const RE2 re(R"(X-Amz-[A-Za-z-]+=[^&"'\\\t\n\f\r ]+)");
  return re;
}
const RE2& ImageName() {
  static const RE2 re(
      R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\.(jpeg|jpg|png))");
  return re;
}

void WriteOptionalInt(json::Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  w.Key(key);
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

struct ScannedStep {
  std::optional<int64_t> id;
  std::optional<int64_t> group;
  std::string children;
  std::string iterations;
};

bool ReadOptionalInt(const std::string& text, std::optional<int64_t>& out) {
  if (text.empty()) return true;
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_null()) return true;
  auto n = json::ReadInt(v);
  if (!n) return false;
  out = *n;
  return true;
}

void Scan(std::string_view level, StepGroupMaps& maps) {
  auto steps = json::SplitArray(level);
  if (!steps) return;
  // The level decodes as a whole or not at all.
  std::vector<ScannedStep> scanned;
  for (const auto& step : *steps) {
    ScannedStep s;
    if (step != "null") {
      auto members = json::SplitObject(step);
      if (!members) return;
      std::string id_text, group_text;
      for (auto& m : *members) {
        if (m.key == "id") id_text = m.value;
        if (m.key == "stepGroupId") group_text = m.value;
        if (m.key == "testCaseSteps") s.children = m.value;
        if (m.key == "iterationChildSteps") s.iterations = m.value;
      }
      if (!ReadOptionalInt(id_text, s.id) || !ReadOptionalInt(group_text, s.group)) return;
    }
    scanned.push_back(std::move(s));
  }
  for (const auto& s : scanned) {
    if (s.group) {
      const int64_t host = s.id.value_or(0);
      maps.first_host.emplace(*s.group, host);
      maps.all_hosts[*s.group].push_back(host);
    }
    for (const auto* text : {&s.children, &s.iterations}) {
      if (!text->empty() && *text != "null") Scan(*text, maps);
    }
  }
}

size_t CountSteps(const std::vector<std::string>& steps) {
  size_t n = 0;
  for (const auto& s : steps) {
    ++n;
    auto members = json::SplitObject(s);
    if (!members) continue;
    for (const auto& m : *members) {
      if (m.key != "testCaseSteps" && m.key != "iterationChildSteps") continue;
      auto nested = json::SplitArray(m.value);
      if (nested) n += CountSteps(*nested);
    }
  }
  return n;
}

}  // namespace

std::string MaskConverterPayload(std::string_view payload) {
  std::string out(payload);
  RE2::GlobalReplace(&out, PresignedURL(), "presigned-url-masked");
  RE2::GlobalReplace(&out, SigningParam(), "X-Amz-masked");
  RE2::GlobalReplace(&out, ImageName(), "masked.img");
  return out;
}

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

HostResults ResolveHostResults(std::string_view host_case_result,
                               std::string_view host_iteration_result,
                               const models::TestSuiteEntity* suite) {
  HostResults h;
  std::string suite_value, last_case;
  if (suite != nullptr) {
    suite_value = !suite->after_suite_host_case_result.empty()
                      ? suite->after_suite_host_case_result
                      : suite->after_suite_host_suite_result;
    last_case = suite->last_test_case_result_in_suite;
  }
  if (!host_case_result.empty()) {
    h.case_result = host_case_result;
  } else if (!last_case.empty()) {
    h.case_result = last_case;
  } else {
    h.case_result = suite_value;
  }
  h.iteration_result = host_iteration_result;
  h.suite_result = suite_value;
  return h;
}

Result<std::string> BuildConverterPayload(const models::TestCaseEntity& tc,
                                          const std::vector<std::string>& steps,
                                          const models::ExecutionSettingEntity* settings,
                                          const HostResults& host) {
  json::Writer w;
  w.BeginObject();
  if (auto recovery = models::PlanRecoveryPayload(settings); recovery && !recovery->empty()) {
    w.Key("executionSettings").BeginObject();
    for (const auto& [k, v] : *recovery) w.Member(k, v);
    w.EndObject();
  }
  if (!host.case_result.empty()) w.Member("hostCaseResult", host.case_result);
  if (!host.iteration_result.empty()) w.Member("hostIterationResult", host.iteration_result);
  if (!host.suite_result.empty()) w.Member("hostSuiteResult", host.suite_result);
  w.Member("id", tc.id.value_or(0));
  WriteOptionalInt(w, "mailBoxId", tc.mail_box_id);
  w.Member("name", tc.test_case_name);
  WriteOptionalInt(w, "phoneNumberId", tc.phone_number_id);
  w.Key("steps").BeginArray();
  for (const auto& s : steps) w.Raw(s);
  w.EndArray();
  WriteOptionalInt(w, "testDataId", tc.test_data_id);
  WriteOptionalInt(w, "testDataIndex", tc.test_data_index);
  w.Key("testDataProfileEntity");
  if (tc.test_data_profile_entity.empty()) {
    w.Null();
  } else {
    w.Raw(tc.test_data_profile_entity);
  }
  w.Member("testDataSetName", tc.test_data_set_name);
  w.EndObject();
  auto out = w.Finish();
  if (!out) return Fail(Error::Wrap(out.error(), "marshaling test case payload"));
  return out;
}

StepGroupMaps BuildStepGroupMap(const std::vector<std::string>& steps) {
  StepGroupMaps maps;
  std::string level = "[";
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) level += ',';
    level += steps[i];
  }
  level += ']';
  Scan(level, maps);
  return maps;
}

int64_t CountHealedElements(const std::vector<nlohmann::json>& entries) {
  int64_t n = 0;
  for (const auto& meta : entries) {
    if (!meta.is_object()) continue;
    auto it = meta.find("status");
    if (it != meta.end() && it->is_string() && it->get<std::string>() == "SUCCESS") ++n;
  }
  return n;
}

std::chrono::milliseconds ExecutionBudget(const std::vector<std::string>& steps,
                                          std::optional<int64_t> step_timeout_seconds,
                                          std::chrono::milliseconds default_step,
                                          std::chrono::milliseconds allowance) {
  using std::chrono::milliseconds;
  // The step time-out is the payload's: past the longest wait the budget is that wait, rather
  // than an overflow that could turn it negative (a case failed before it ran).
  const auto longest = std::chrono::duration_cast<milliseconds>(kMaxWait);
  const auto per_step =
      step_timeout_seconds && *step_timeout_seconds > 0
          ? SaturatingCast<milliseconds>(std::chrono::seconds(*step_timeout_seconds))
          : default_step;
  const auto count = static_cast<int64_t>(std::max<size_t>(1, CountSteps(steps)));
  int64_t total = 0;
  if (__builtin_mul_overflow(per_step.count(), count, &total) ||
      __builtin_add_overflow(total, allowance.count(), &total)) {
    return longest;
  }
  return std::min(milliseconds(total), longest);
}

}  // namespace corvalt::agent::testcase
