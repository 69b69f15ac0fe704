#include "corvalt-agent/internal/result/records.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "foundation/json/json.h"

namespace corvalt::agent::result {
namespace {

// ---- Encoding ----

template <typename T>
void Nullable(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (v) {
    if constexpr (std::is_same_v<T, bool>) {
      w.Bool(*v);
    } else {
      w.Int(*v);
    }
  } else {
    w.Null();
  }
}

void OmitEmpty(json::Writer& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Member(key, v);
}

void WriteSession(json::Writer& w, const TestPlanResultSessionEntity& s) {
  w.BeginObject();
  if (s.ID != 0) w.Member("id", s.ID);
  w.Member("executionRunId", s.ExecutionRunID)
      .Member("environmentRunId", s.EnvironmentRunID)
      .Member("resultEntityId", s.ResultEntityID)
      .Member("resultEntityType", s.ResultEntityType)
      .Member("sessionId", s.SessionID);
  Nullable(w, "platformDeviceId", s.PlatformDeviceID);
  w.Member("deviceName", s.DeviceName);
  Nullable(w, "sessionCreatedOn", s.SessionCreatedOn);
  Nullable(w, "sessionCompletedOn", s.SessionCompletedOn);
  Nullable(w, "deviceAllocatedOn", s.DeviceAllocatedOn);
  Nullable(w, "isExecutedOnBackupDevice", s.IsExecutedOnBackupDevice);
  w.Member("platformAssetsEndpointUrl", s.PlatformAssetsEndpointURL)
      .Member("failedBeforeStepsExecution", s.FailedBeforeStepsExecution);
  OmitEmpty(w, "result", s.Result);
  OmitEmpty(w, "message", s.Message);
  if (s.ErrorCode != 0) w.Member("errorCode", s.ErrorCode);
  if (!s.MetaData.empty()) {
    // A map in the platform's schema: keys sorted, the last of equal keys wins.
    RawMembers sorted = s.MetaData;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    w.Key("metaData").BeginObject();
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i + 1 < sorted.size() && sorted[i + 1].first == sorted[i].first) continue;
      w.Key(sorted[i].first).Raw(sorted[i].second);
    }
    w.EndObject();
  }
  w.EndObject();
}

void WriteMetric(json::Writer& w, const TestCaseResultMetric& m) {
  w.BeginObject()
      .Member("totalCount", m.TotalCount)
      .Member("passedCount", m.PassedCount)
      .Member("failedCount", m.FailedCount)
      .Member("stoppedCount", m.StoppedCount)
      .Member("notExecutedCount", m.NotExecutedCount)
      .Member("queuedCount", m.QueuedCount)
      .Member("skippedCount", m.SkippedCount)
      .Member("runningCount", m.RunningCount)
      .Member("autoHealedCount", m.AutoHealedCount)
      .EndObject();
}

void WriteCaseResult(json::Writer& w, const TestCaseResult& r) {
  w.BeginObject()
      .Member("id", r.ID)
      .Member("testCaseId", r.TestCaseID)
      .Member("testCaseName", r.TestCaseName);
  Nullable(w, "groupResultId", r.GroupResultID);
  w.Member("groupId", r.GroupID)
      .Member("executionResultId", r.ExecutionResultID)
      .Member("envRunId", r.EnvRunID);
  Nullable(w, "parentId", r.ParentID);
  OmitEmpty(w, "result", r.Result);
  OmitEmpty(w, "status", r.Status);
  w.Member("message", r.Message);
  Nullable(w, "errorCode", r.ErrorCode);
  Nullable(w, "startTime", r.StartTime);
  Nullable(w, "endTime", r.EndTime);
  Nullable(w, "duration", r.Duration);
  Nullable(w, "isStepGroup", r.IsStepGroup);
  Nullable(w, "dataDriven", r.DataDriven);
  Nullable(w, "isReRun", r.IsReRun);
  Nullable(w, "isAdHocRun", r.IsAdHocRun);
  Nullable(w, "testDataId", r.TestDataID);
  w.Member("testDataSetName", r.TestDataSetName);
  OmitEmpty(w, "updateAction", r.UpdateAction);
  Nullable(w, "stepResultsUploadCompleted", r.StepResultsUploadCompleted);
  Nullable(w, "stepResultsPagesCount", r.StepResultsPagesCount);
  w.Key("testCaseResultMetric");
  if (r.TestCaseResultMetric) {
    WriteMetric(w, *r.TestCaseResultMetric);
  } else {
    w.Null();
  }
  OmitEmpty(w, "hostResult", r.HostResult);
  OmitEmpty(w, "afterSuiteHostSuiteResult", r.AfterSuiteHostSuiteResult);
  OmitEmpty(w, "afterSuiteHostCaseResult", r.AfterSuiteHostCaseResult);
  OmitEmpty(w, "lastCaseResultInSuite", r.LastCaseResultInSuite);
  if (r.IsAfterSuiteFailed) w.Member("isAfterSuiteFailed", true);
  if (!r.TestCaseStepResults.empty()) {
    w.Key("testCaseStepResults").BeginArray();
    for (const auto& raw : r.TestCaseStepResults) w.Raw(raw);
    w.EndArray();
  }
  if (!r.TestCaseResults.empty()) {
    w.Key("testCaseResults").BeginArray();
    for (const auto& child : r.TestCaseResults) WriteCaseResult(w, child);
    w.EndArray();
  }
  if (r.TestPlanResultSession) {
    w.Key("testPlanResultSession");
    WriteSession(w, *r.TestPlanResultSession);
  }
  OmitEmpty(w, "preRequisiteRunType", r.PreRequisiteRunType);
  if (r.ConsiderVisualTestResult) w.Member("considerVisualTestResult", true);
  OmitEmpty(w, "consolidatedVisualResult", r.ConsolidatedVisualResult);
  w.EndObject();
}

void WriteStepGroupResult(json::Writer& w, const StepGroupResultEntity& e) {
  w.BeginObject();
  if (e.ID != 0) w.Member("id", e.ID);
  w.Member("stepId", e.StepID).Member("testCaseResultId", e.TestCaseResultID);
  Nullable(w, "parentTestDataId", e.ParentTestDataID);
  w.Member("testDataSetName", e.TestDataSetName)
      .Member("stepGroupStepResultUuid", e.StepGroupStepResultUUID)
      .Member("sessionId", e.SessionID);
  if (e.AfterTestCaseResultEntity) {
    w.Key("afterTestCaseResultEntity");
    WriteStepGroupResult(w, *e.AfterTestCaseResultEntity);
  }
  w.EndObject();
}

// ---- Decoding ----

std::string_view KindOf(std::string_view raw) { return json::RawTypeName(raw); }

Error TypeError(std::string_view raw, std::string_view key, std::string_view type) {
  std::string what(KindOf(raw));
  if (what == "number") what = fmt::format("number {}", raw);
  return Error::New(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", what, key, type));
}

// The members of one object by key, each with its exact text; the first failure stands.
class Members {
 public:
  static Result<Members> Of(std::string_view text) {
    auto members = json::SplitObject(text);
    if (!members) return Fail(Error::Wrap(members.error(), "json"));
    Members m;
    m.members_ = std::move(*members);
    for (const auto& member : m.members_) m.index_[member.key] = &member.value;
    return m;
  }

  // The text of a member; nullptr when absent or null.
  const std::string* Find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    if (it == index_.end() || *it->second == "null") return nullptr;
    return it->second;
  }

  void Int(std::string_view key, int64_t& out) {
    if (const auto* raw = Find(key)) out = ParseInt(key, *raw).value_or(out);
  }
  void Int(std::string_view key, std::optional<int64_t>& out) {
    if (const auto* raw = Find(key)) out = ParseInt(key, *raw);
  }
  void Bool(std::string_view key, bool& out) {
    if (const auto* raw = Find(key)) out = ParseBool(key, *raw).value_or(out);
  }
  void Bool(std::string_view key, std::optional<bool>& out) {
    if (const auto* raw = Find(key)) out = ParseBool(key, *raw);
  }
  void String(std::string_view key, std::string& out) {
    const auto* raw = Find(key);
    if (raw == nullptr) return;
    if (KindOf(*raw) != "string") return Record(TypeError(*raw, key, "string"));
    // Decoded exactly as object keys are (escapes resolved, invalid UTF-8 replaced).
    auto one = json::SplitObject(fmt::format("{{{}:0}}", *raw));
    if (!one || one->size() != 1)
      return Record(Error::New(fmt::format("json: invalid string in field {}", key)));
    out = std::move(one->front().key);
  }
  // An object or array member's text for a nested decoder; nullptr when absent, null or of the
  // wrong kind (recorded).
  const std::string* Nested(std::string_view key, std::string_view kind) {
    const auto* raw = Find(key);
    if (raw == nullptr) return nullptr;
    if (KindOf(*raw) != kind) {
      Record(TypeError(*raw, key, kind));
      return nullptr;
    }
    return raw;
  }
  void Record(Error e) {
    if (status_) status_ = Fail(std::move(e));
  }
  void Record(const Status& st) {
    if (!st) Record(st.error());
  }
  const Status& status() const { return status_; }
  const std::vector<json::RawMember>& all() const { return members_; }

 private:
  std::optional<int64_t> ParseInt(std::string_view key, const std::string& raw) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (KindOf(raw) != "number" || ec != std::errc() || end != raw.data() + raw.size()) {
      Record(TypeError(raw, key, "int64"));
      return std::nullopt;
    }
    return v;
  }
  std::optional<bool> ParseBool(std::string_view key, const std::string& raw) {
    if (raw == "true") return true;
    if (raw == "false") return false;
    Record(TypeError(raw, key, "bool"));
    return std::nullopt;
  }

  std::vector<json::RawMember> members_;
  std::unordered_map<std::string, const std::string*> index_;
  Status status_;
};

Status DecodeSession(std::string_view text, TestPlanResultSessionEntity& s) {
  auto m = Members::Of(text);
  if (!m) return Fail(m.error());
  m->Int("id", s.ID);
  m->Int("executionRunId", s.ExecutionRunID);
  m->Int("environmentRunId", s.EnvironmentRunID);
  m->Int("resultEntityId", s.ResultEntityID);
  m->String("resultEntityType", s.ResultEntityType);
  m->String("sessionId", s.SessionID);
  m->Int("platformDeviceId", s.PlatformDeviceID);
  m->String("deviceName", s.DeviceName);
  m->Int("sessionCreatedOn", s.SessionCreatedOn);
  m->Int("sessionCompletedOn", s.SessionCompletedOn);
  m->Int("deviceAllocatedOn", s.DeviceAllocatedOn);
  m->Bool("isExecutedOnBackupDevice", s.IsExecutedOnBackupDevice);
  m->String("platformAssetsEndpointUrl", s.PlatformAssetsEndpointURL);
  m->Bool("failedBeforeStepsExecution", s.FailedBeforeStepsExecution);
  m->String("result", s.Result);
  m->String("message", s.Message);
  m->Int("errorCode", s.ErrorCode);
  if (const auto* raw = m->Nested("metaData", "object")) {
    auto members = json::SplitObject(*raw);
    if (!members) {
      m->Record(Error::Wrap(members.error(), "json: field metaData"));
    } else {
      for (auto& member : *members) s.MetaData.emplace_back(member.key, member.value);
    }
  }
  return m->status();
}

Status DecodeMetric(std::string_view text, TestCaseResultMetric& v) {
  auto m = Members::Of(text);
  if (!m) return Fail(m.error());
  m->Int("totalCount", v.TotalCount);
  m->Int("passedCount", v.PassedCount);
  m->Int("failedCount", v.FailedCount);
  m->Int("stoppedCount", v.StoppedCount);
  m->Int("notExecutedCount", v.NotExecutedCount);
  m->Int("queuedCount", v.QueuedCount);
  m->Int("skippedCount", v.SkippedCount);
  m->Int("runningCount", v.RunningCount);
  m->Int("autoHealedCount", v.AutoHealedCount);
  return m->status();
}

Status DecodeCaseResult(std::string_view text, TestCaseResult& r, int depth) {
  // Nested results come from the platform: a bound keeps a hostile document from recursing
  // without end.
  if (depth > 32) return Failf("json: test case results nested too deeply");
  auto m = Members::Of(text);
  if (!m) return Fail(m.error());
  m->Int("id", r.ID);
  m->Int("testCaseId", r.TestCaseID);
  m->String("testCaseName", r.TestCaseName);
  m->Int("groupResultId", r.GroupResultID);
  m->Int("groupId", r.GroupID);
  m->Int("executionResultId", r.ExecutionResultID);
  m->Int("envRunId", r.EnvRunID);
  m->Int("parentId", r.ParentID);
  m->String("result", r.Result);
  m->String("status", r.Status);
  m->String("message", r.Message);
  m->Int("errorCode", r.ErrorCode);
  m->Int("startTime", r.StartTime);
  m->Int("endTime", r.EndTime);
  m->Int("duration", r.Duration);
  m->Bool("isStepGroup", r.IsStepGroup);
  m->Bool("dataDriven", r.DataDriven);
  m->Bool("isReRun", r.IsReRun);
  m->Bool("isAdHocRun", r.IsAdHocRun);
  m->Int("testDataId", r.TestDataID);
  m->String("testDataSetName", r.TestDataSetName);
  m->String("updateAction", r.UpdateAction);
  m->Bool("stepResultsUploadCompleted", r.StepResultsUploadCompleted);
  m->Int("stepResultsPagesCount", r.StepResultsPagesCount);
  if (const auto* raw = m->Nested("testCaseResultMetric", "object")) {
    r.TestCaseResultMetric.emplace();
    m->Record(DecodeMetric(*raw, *r.TestCaseResultMetric));
  }
  m->String("hostResult", r.HostResult);
  m->String("afterSuiteHostSuiteResult", r.AfterSuiteHostSuiteResult);
  m->String("afterSuiteHostCaseResult", r.AfterSuiteHostCaseResult);
  m->String("lastCaseResultInSuite", r.LastCaseResultInSuite);
  m->Bool("isAfterSuiteFailed", r.IsAfterSuiteFailed);
  if (const auto* raw = m->Nested("testCaseStepResults", "array")) {
    auto items = json::SplitArray(*raw);
    if (!items) {
      m->Record(Error::Wrap(items.error(), "json: field testCaseStepResults"));
    } else {
      r.TestCaseStepResults = std::move(*items);
    }
  }
  if (const auto* raw = m->Nested("testCaseResults", "array")) {
    auto items = json::SplitArray(*raw);
    if (!items) {
      m->Record(Error::Wrap(items.error(), "json: field testCaseResults"));
    } else {
      for (const auto& item : *items) {
        TestCaseResult child;
        if (item != "null") m->Record(DecodeCaseResult(item, child, depth + 1));
        r.TestCaseResults.push_back(std::move(child));
      }
    }
  }
  if (const auto* raw = m->Nested("testPlanResultSession", "object")) {
    r.TestPlanResultSession.emplace();
    m->Record(DecodeSession(*raw, *r.TestPlanResultSession));
  }
  m->String("preRequisiteRunType", r.PreRequisiteRunType);
  m->Bool("considerVisualTestResult", r.ConsiderVisualTestResult);
  m->String("consolidatedVisualResult", r.ConsolidatedVisualResult);
  return m->status();
}

// A top-level null gives the zero record, as Go's decoder does.
bool IsNullDocument(std::string_view json) {
  while (!json.empty() && (json.front() == ' ' || json.front() == '\n' || json.front() == '\t' ||
                           json.front() == '\r')) {
    json.remove_prefix(1);
  }
  while (!json.empty() && (json.back() == ' ' || json.back() == '\n' || json.back() == '\t' ||
                           json.back() == '\r')) {
    json.remove_suffix(1);
  }
  return json == "null";
}

}  // namespace

Result<std::string> Encode(const TestPlanResultSessionEntity& session) {
  json::Writer w;
  WriteSession(w, session);
  return w.Finish();
}

Result<std::string> Encode(const TestCaseResult& result) {
  json::Writer w;
  WriteCaseResult(w, result);
  return w.Finish();
}

Result<std::string> Encode(const StepGroupResultEntity& entity) {
  json::Writer w;
  WriteStepGroupResult(w, entity);
  return w.Finish();
}

Result<TestCaseResult> DecodeTestCaseResult(std::string_view json) {
  TestCaseResult r;
  if (IsNullDocument(json)) return r;
  if (auto st = DecodeCaseResult(json, r, 0); !st) return Fail(st.error());
  return r;
}

Result<PreRequisiteResult> DecodePreRequisiteResult(std::string_view json) {
  PreRequisiteResult r;
  if (IsNullDocument(json)) return r;
  auto m = Members::Of(json);
  if (!m) return Fail(m.error());
  m->Int("id", r.ID);
  m->String("result", r.Result);
  if (!m->status()) return Fail(m->status().error());
  return r;
}

Result<TestPlanResultSessionEntity> DecodeTestPlanResultSession(std::string_view json) {
  TestPlanResultSessionEntity s;
  if (IsNullDocument(json)) return s;
  if (auto st = DecodeSession(json, s); !st) return Fail(st.error());
  return s;
}

int ResultRank(std::string_view result) {
  if (result == "SUCCESS") return 0;
  if (result == "FAILURE") return 1;
  if (result == "NOT_EXECUTED") return 3;
  if (result == "QUEUED") return 5;
  if (result == "STOPPED") return 6;
  if (result == "PAUSED") return 7;
  if (result == "RUNNING") return 9;
  return 0;
}

std::string MaxResult(std::string_view current, std::string_view next) {
  return std::string(ResultRank(next) >= ResultRank(current) ? next : current);
}

}  // namespace corvalt::agent::result
