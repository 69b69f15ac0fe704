#include "corvalt-agent/internal/result/reporter.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"

namespace corvalt::agent::result {
namespace {

constexpr std::string_view kAgentsV2 = "/api/agents/v2";

// The outcome of one request: a transport or decoding error, or a status outside 200-299, is an
// error of the operation with its label in front.
Status Check(const Result<webapp::Response>& resp, std::string_view label) {
  if (!resp) return Fail(Error::Wrap(resp.error(), label));
  if (!resp->IsSuccess()) return Failf("{}: status {}", label, resp->status_code);
  return Ok();
}

// Reply decoders for the records of this package.
webapp::BodyDecoder IntoCaseResult(TestCaseResult& out) {
  return [&out](std::string_view body) -> Status {
    auto decoded = DecodeTestCaseResult(body);
    if (!decoded) return Fail(decoded.error());
    out = std::move(*decoded);
    return Ok();
  };
}

webapp::BodyDecoder IntoPreRequisite(PreRequisiteResult& out) {
  return [&out](std::string_view body) -> Status {
    auto decoded = DecodePreRequisiteResult(body);
    if (!decoded) return Fail(decoded.error());
    out = std::move(*decoded);
    return Ok();
  };
}

// A string member of a parsed object; absent or null leaves "" and another type fails.
Status StringMember(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) {
    return Failf("json: cannot unmarshal {} into field {} of type string", json::TypeName(*it),
                 key);
  }
  out = it->get<std::string>();
  return Ok();
}

Status IntMember(const nlohmann::json& obj, const char* key, std::optional<int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  auto n = json::ReadInt(*it);
  if (!n) {
    return Failf("json: cannot unmarshal {} into field {} of type int64", json::TypeName(*it), key);
  }
  out = *n;
  return Ok();
}

Status ObjectExpected(const nlohmann::json& v, std::string_view type) {
  if (v.is_object() || v.is_null()) return Ok();
  return Failf("json: cannot unmarshal {} into value of type {}", json::TypeName(v), type);
}

webapp::BodyDecoder IntoPresigned(upload::StepResultPresignedURL& out) {
  return [&out](std::string_view body) -> Status {
    nlohmann::json v;
    if (auto st = webapp::IntoJSON(v)(body); !st) return st;
    if (auto st = ObjectExpected(v, "StepResultPresignedURL"); !st || v.is_null()) return st;
    if (auto st = StringMember(v, "url", out.URL); !st) return st;
    std::optional<int64_t> expiry;
    if (auto st = IntMember(v, "expiryEpoch", expiry); !st) return st;
    out.ExpiryEpoch = expiry.value_or(0);
    return Ok();
  };
}

struct PresignedPath {
  std::string path;
  std::string pre_signed_url;
};

webapp::BodyDecoder IntoPresignedPaths(std::vector<PresignedPath>& out) {
  return [&out](std::string_view body) -> Status {
    nlohmann::json v;
    if (auto st = webapp::IntoJSON(v)(body); !st) return st;
    if (v.is_null()) return Ok();
    if (!v.is_array()) {
      return Failf("json: cannot unmarshal {} into value of type []PresignedURL",
                   json::TypeName(v));
    }
    for (const auto& item : v) {
      PresignedPath p;
      if (auto st = ObjectExpected(item, "PresignedURL"); !st) return st;
      if (item.is_object()) {
        if (auto st = StringMember(item, "path", p.path); !st) return st;
        if (auto st = StringMember(item, "preSignedUrl", p.pre_signed_url); !st) return st;
      }
      out.push_back(std::move(p));
    }
    return Ok();
  };
}

webapp::BodyDecoder IntoVideoURL(upload::ExecutionVideoUploadURL& out) {
  return [&out](std::string_view body) -> Status {
    nlohmann::json v;
    if (auto st = webapp::IntoJSON(v)(body); !st) return st;
    if (auto st = ObjectExpected(v, "ExecutionVideoUploadURL"); !st || v.is_null()) return st;
    return StringMember(v, "uploadUrl", out.UploadURL);
  };
}

webapp::BodyDecoder IntoRelatedFields(std::vector<upload::RelatedFieldsResponseEntity>& out) {
  return [&out](std::string_view body) -> Status {
    nlohmann::json v;
    if (auto st = webapp::IntoJSON(v)(body); !st) return st;
    if (auto st = ObjectExpected(v, "RelatedFieldsResponse"); !st || v.is_null()) return st;
    auto list = v.find("relatedFieldsEntities");
    if (list == v.end() || list->is_null()) return Ok();
    if (!list->is_array()) {
      return Failf("json: cannot unmarshal {} into field relatedFieldsEntities of type array",
                   json::TypeName(*list));
    }
    for (const auto& item : *list) {
      upload::RelatedFieldsResponseEntity e;
      if (auto st = ObjectExpected(item, "RelatedFieldsResponseEntity"); !st) return st;
      if (item.is_object()) {
        if (auto st = StringMember(item, "uuid", e.UUID); !st) return st;
        if (auto st = IntMember(item, "apiStepResultId", e.APIStepResultID); !st) return st;
      }
      out.push_back(std::move(e));
    }
    return Ok();
  };
}

}  // namespace

std::string SafeStorageName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool only_dots = true;
  for (unsigned char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    out += keep ? static_cast<char>(c) : '_';
    if (c != '.') only_dots = false;
  }
  if (out.empty() || only_dots) return "_";
  return out;
}

std::shared_ptr<Reporter> Reporter::New(std::shared_ptr<const webapp::Client> client,
                                        std::string tenant_id, const log::Logger& logger,
                                        ReporterOptions options) {
  std::string base = client->BaseURL();
  if (!options.wait) {
    options.wait = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };
  }
  return std::make_shared<Reporter>(std::move(client), std::move(base), std::move(tenant_id),
                                    logger.Named("result-reporter"), std::move(options));
}

Reporter::Reporter(std::shared_ptr<const webapp::Client> client, std::string base_url,
                   std::string tenant_id, log::Logger logger, ReporterOptions options)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      tenant_id_(std::move(tenant_id)),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

Status Reporter::StartTestPlanResultSession(const Context& ctx, std::string_view token,
                                            const TestPlanResultSessionEntity& session) const {
  constexpr std::string_view kLabel = "starting test plan result session";
  logger_.Debug("Starting test plan result session",
                log::Int("environmentRunId", session.EnvironmentRunID),
                log::String("resultEntityType", session.ResultEntityType));
  auto body = Encode(session);
  if (!body) return Fail(Error::Wrap(Error::Wrap(body.error(), "marshaling request body"), kLabel));
  return Check(client_->Post(ctx, webapp::TestPlanResultSessionStartURL(base_url_), token, *body),
               kLabel);
}

Status Reporter::EndTestPlanResultSession(const Context& ctx, std::string_view token,
                                          const TestPlanResultSessionEntity& session) const {
  constexpr std::string_view kLabel = "ending test plan result session";
  logger_.Debug("Ending test plan result session",
                log::Int("environmentRunId", session.EnvironmentRunID));
  auto body = Encode(session);
  if (!body) return Fail(Error::Wrap(Error::Wrap(body.error(), "marshaling request body"), kLabel));
  return Check(client_->Put(ctx, webapp::TestPlanResultSessionEndURL(base_url_), token, *body),
               kLabel);
}

Status Reporter::UpdateTestCaseResult(const Context& ctx, std::string_view token,
                                      const TestCaseResult& result) const {
  const std::string label = fmt::format("updating test case result {}", result.ID);
  logger_.Debug("Updating test case result", log::Int("testCaseResultId", result.ID),
                log::String("result", result.Result));
  auto body = Encode(result);
  if (!body) return Fail(Error::Wrap(Error::Wrap(body.error(), "marshaling request body"), label));
  const std::string url = fmt::format("{}{}/test_case_results/{}", base_url_, kAgentsV2, result.ID);
  return Check(client_->Put(ctx, url, token, *body), label);
}

template <typename T>
Result<std::optional<T>> Reporter::PollUntilNotRunning(
    const Context& ctx, const std::string& label, const std::function<Result<T>()>& fetch,
    const std::function<std::string_view(const T&)>& result_of) const {
  for (int attempt = 1; attempt <= kPollAttempts; ++attempt) {
    auto reply = fetch();
    if (!reply) return Fail(reply.error());
    if (result_of(*reply) != "RUNNING") return std::optional<T>(std::move(*reply));
    logger_.Debug(label + " still RUNNING, retrying", log::Int("attempt", attempt));
    if (!options_.wait(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(kPollWait))) {
      return Fail(ctx.Err().value_or(kErrCanceled));
    }
  }
  logger_.Warn(label + " still RUNNING after max retries");
  return std::optional<T>();
}

Result<std::optional<TestCaseResult>> Reporter::PollCaseResult(const Context& ctx,
                                                               std::string_view token,
                                                               const std::string& url,
                                                               const std::string& label) const {
  std::function<Result<TestCaseResult>()> fetch = [&]() -> Result<TestCaseResult> {
    TestCaseResult out;
    auto resp = client_->Get(ctx, url, token, IntoCaseResult(out));
    if (auto st = Check(resp, label); !st) return Fail(st.error());
    return out;
  };
  return PollUntilNotRunning<TestCaseResult>(
      ctx, label, fetch, [](const TestCaseResult& r) -> std::string_view { return r.Result; });
}

Result<std::optional<TestCaseResult>> Reporter::FetchTestCaseResult(
    const Context& ctx, std::string_view token, int64_t test_case_result_id) const {
  return PollCaseResult(ctx, token, webapp::TestCaseResultURL(base_url_, test_case_result_id),
                        fmt::format("fetching test case result {}", test_case_result_id));
}

Result<std::optional<TestCaseResult>> Reporter::FetchPreRequisiteCaseResult(
    const Context& ctx, std::string_view token, int64_t dependent_case_result_id) const {
  return PollCaseResult(
      ctx, token,
      fmt::format("{}{}/test_case_results/{}/pre-requisite-result", base_url_, kAgentsV2,
                  dependent_case_result_id),
      fmt::format("fetching prerequisite case result {}", dependent_case_result_id));
}

Result<std::string> Reporter::FetchPreRequisiteSuiteResult(
    const Context& ctx, std::string_view token, int64_t dependent_suite_result_id) const {
  const std::string label =
      fmt::format("fetching prerequisite suite result {}", dependent_suite_result_id);
  const std::string url = fmt::format("{}{}/test_suite_results/{}/pre-requisite-result", base_url_,
                                      kAgentsV2, dependent_suite_result_id);
  std::function<Result<PreRequisiteResult>()> fetch = [&]() -> Result<PreRequisiteResult> {
    PreRequisiteResult out;
    auto resp = client_->Get(ctx, url, token, IntoPreRequisite(out));
    if (auto st = Check(resp, label); !st) return Fail(st.error());
    return out;
  };
  auto polled = PollUntilNotRunning<PreRequisiteResult>(
      ctx, label, fetch, [](const PreRequisiteResult& r) -> std::string_view { return r.Result; });
  if (!polled) return Fail(polled.error());
  if (!*polled) return std::string("FAILURE");  // still running: counts as a failed prerequisite
  return (*polled)->Result;
}

Result<models::TestSuiteEntity> Reporter::FetchAfterSuiteEntity(
    const Context& ctx, std::string_view token, int64_t suite_result_id,
    std::optional<int64_t> host_case_result_id) const {
  constexpr std::string_view kLabel = "fetching after-suite entity";
  logger_.Debug("Fetching after-suite entity", log::Int("suiteResultId", suite_result_id));
  const std::string url =
      host_case_result_id && *host_case_result_id > 0
          ? webapp::AfterSuiteEntityFromHostCaseURL(base_url_, *host_case_result_id)
          : webapp::AfterSuiteEntityFromHostSuiteURL(base_url_, suite_result_id);
  models::TestSuiteEntity out;
  if (auto st = Check(client_->Get(ctx, url, token, webapp::Into(out)), kLabel); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<bool> Reporter::IsLastEnvironmentCompleted(const Context& ctx, std::string_view token,
                                                  int64_t environment_result_id) const {
  bool out = false;
  auto resp = client_->Get(ctx, webapp::LastEnvironmentCheckURL(base_url_, environment_result_id),
                           token, webapp::IntoBool(out));
  if (auto st = Check(resp, fmt::format("checking if last environment {}", environment_result_id));
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<bool> Reporter::IsLastCaseInSuite(const Context& ctx, std::string_view token,
                                         int64_t test_case_result_id) const {
  bool out = false;
  auto resp = client_->Get(ctx, webapp::LastTestCaseCheckURL(base_url_, test_case_result_id), token,
                           webapp::IntoBool(out));
  if (auto st = Check(resp, fmt::format("checking if last case in suite {}", test_case_result_id));
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<models::TestCaseEntity> Reporter::LoadTestCase(const Context& ctx, std::string_view token,
                                                      int64_t test_case_id,
                                                      int64_t test_case_result_id,
                                                      int64_t root_test_case_result_id,
                                                      std::optional<int64_t> host_step_id) const {
  logger_.Debug("Loading test case (full)", log::Int("testCaseId", test_case_id),
                log::Int("testCaseResultId", test_case_result_id));
  std::map<std::string, std::string> query{
      {"id", std::to_string(test_case_id)},
      {"rootTestCaseResultId", std::to_string(root_test_case_result_id)},
      {"testCaseResultId", std::to_string(test_case_result_id)},
  };
  if (host_step_id) query["hostStepId"] = std::to_string(*host_step_id);
  models::TestCaseEntity out;
  auto resp = client_->Get(ctx, webapp::TestCaseDetailsURL(base_url_, test_case_id, query), token,
                           webapp::Into(out));
  if (auto st = Check(resp, fmt::format("loading test case {}", test_case_id)); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<std::vector<models::TestCaseEntity>> Reporter::CreateDataDrivenResults(
    const Context& ctx, std::string_view token, const StepGroupResultEntity& entity) const {
  constexpr std::string_view kLabel = "creating data-driven results";
  logger_.Debug("Creating data-driven results",
                log::Int("testCaseResultId", entity.TestCaseResultID));
  auto body = Encode(entity);
  if (!body) return Fail(Error::Wrap(Error::Wrap(body.error(), "marshaling request body"), kLabel));
  std::vector<models::TestCaseEntity> out;
  auto resp =
      client_->Post(ctx, webapp::DataDrivenResultURL(base_url_), token, *body, webapp::Into(out));
  if (auto st = Check(resp, kLabel); !st) return Fail(st.error());
  return out;
}

Result<upload::StepResultPresignedURL> Reporter::GetStepResultPagePresignedURL(
    const Context& ctx, std::string_view token, int page_number, int64_t run_id,
    int64_t test_case_result_id) const {
  logger_.Debug("Fetching step result page presigned URL", log::Int("pageNumber", page_number),
                log::Int("runId", run_id), log::Int("testCaseResultId", test_case_result_id));
  upload::StepResultPresignedURL out;
  auto resp = client_->Get(
      ctx, webapp::StepResultPagePresignedURL(base_url_, page_number, run_id, test_case_result_id),
      token, IntoPresigned(out));
  if (auto st = Check(resp, "fetching step result page presigned URL"); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<upload::StepResultPresignedURL> Reporter::GetScreenshotPresignedURL(
    const Context& ctx, std::string_view token, int64_t test_case_result_id,
    std::string_view asset_name) const {
  constexpr std::string_view kLabel = "fetching screenshot presigned URL";
  // The tenant and the asset name come from the payload and the step records: each is kept to
  // one harmless path segment.
  const std::string storage_path = fmt::format("{}/executions/{}/{}", SafeStorageName(tenant_id_),
                                               test_case_result_id, SafeStorageName(asset_name));
  logger_.Debug("Fetching screenshot WRITE presigned URL",
                log::Int("testCaseResultId", test_case_result_id),
                log::String("assetName", asset_name), log::String("storagePath", storage_path));
  json::Writer w;
  w.BeginArray().BeginObject().Member("path", storage_path).EndObject().EndArray();
  std::vector<PresignedPath> out;
  auto resp = client_->Post(ctx, webapp::PresignedURL(base_url_), token, w.Finish().value(),
                            IntoPresignedPaths(out));
  if (auto st = Check(resp, kLabel); !st) return Fail(st.error());
  if (out.empty() || out.front().pre_signed_url.empty()) {
    return Failf("{}: empty response", kLabel);
  }
  return upload::StepResultPresignedURL{out.front().pre_signed_url, 0};
}

Result<upload::ExecutionVideoUploadURL> Reporter::GetExecutionVideoUploadURL(
    const Context& ctx, std::string_view token, std::string_view result_entity_type,
    int64_t result_entity_id) const {
  logger_.Debug("Fetching execution video WRITE presigned URL",
                log::String("resultEntityType", result_entity_type),
                log::Int("resultEntityId", result_entity_id));
  const std::string body = upload::Encode(
      upload::ExecutionVideoUploadURLRequest{std::string(result_entity_type), result_entity_id});
  upload::ExecutionVideoUploadURL out;
  auto resp = client_->Post(ctx, webapp::ExecutionVideoUploadURL(base_url_), token, body,
                            IntoVideoURL(out));
  if (auto st = Check(resp, "fetching execution video upload URL"); !st) return Fail(st.error());
  return out;
}

Result<std::vector<upload::RelatedFieldsResponseEntity>> Reporter::PersistStepResults(
    const Context& ctx, std::string_view token,
    const std::vector<upload::RelatedFieldsRequestEntity>& entities) const {
  constexpr std::string_view kLabel = "persisting step results";
  std::vector<upload::RelatedFieldsResponseEntity> out;
  if (entities.empty()) return out;
  logger_.Debug("Persisting step results to webapp",
                log::Int("entityCount", static_cast<int64_t>(entities.size())));
  auto body = upload::EncodeRelatedFieldsRequest(entities);
  if (!body) return Fail(Error::Wrap(Error::Wrap(body.error(), "marshaling request body"), kLabel));
  auto resp = client_->Post(ctx, webapp::TestStepResultsURL(base_url_), token, *body,
                            IntoRelatedFields(out));
  if (auto st = Check(resp, kLabel); !st) return Fail(st.error());
  return out;
}

Status Reporter::TriggerVisualTesting(const Context& ctx, std::string_view token,
                                      int64_t test_case_result_id,
                                      std::string_view request_json) const {
  logger_.Debug("Triggering visual testing", log::Int("testCaseResultId", test_case_result_id));
  const std::string url = fmt::format("{}{}/test_case_results/{}/trigger_visual_testing", base_url_,
                                      kAgentsV2, test_case_result_id);
  return Check(client_->Put(ctx, url, token, request_json),
               fmt::format("triggering visual testing {}", test_case_result_id));
}

Result<std::string> Reporter::FetchVisualTestState(const Context& ctx, std::string_view token,
                                                   int64_t test_case_result_id) const {
  TestCaseResult out;
  auto resp = client_->Get(ctx, webapp::TestCaseResultURL(base_url_, test_case_result_id), token,
                           IntoCaseResult(out));
  if (auto st = Check(resp, fmt::format("fetching visual test state {}", test_case_result_id));
      !st) {
    return Fail(st.error());
  }
  return out.ConsolidatedVisualResult;
}

}  // namespace corvalt::agent::result
