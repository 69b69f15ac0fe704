#include "corvalt-agent/internal/upload/upload.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "btagent/BTAgentSessionService.pb.h"
#include "corvalt-agent/internal/btrunner/client.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/json.h"
#include "foundation/rpc/wire.h"

namespace corvalt::agent::upload {
namespace {

int64_t SystemEpochSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status AppendText(const std::string& text, std::string& out) {
  out += text;
  return Ok();
}

class BTRunnerFetcher final : public ScreenshotFetcher {
 public:
  explicit BTRunnerFetcher(const btrunner::Client& bt) : bt_(bt) {}
  Result<btagent::GetArtifactResponse> GetArtifact(
      const Context& ctx, const btagent::GetArtifactRequest& request) const override {
    return bt_.GetArtifact(ctx, request);
  }

 private:
  const btrunner::Client& bt_;
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Standard base64 of an artifact; the runner pads its output.
Result<std::string> DecodeBase64(std::string_view text) { return rpc::Base64Decode(text); }

}  // namespace

const Error kErrNoScreenshotData = Error::New("no screenshot data available");

std::string Encode(const ExecutionVideoUploadURLRequest& r) {
  json::Writer w;
  w.BeginObject()
      .Member("resultEntityType", r.ResultEntityType)
      .Member("resultEntityId", r.ResultEntityID)
      .EndObject();
  return w.Finish().value();
}

Result<std::string> EncodeRelatedFieldsRequest(
    const std::vector<RelatedFieldsRequestEntity>& entities) {
  json::Writer w;
  w.BeginObject().Key("relatedFieldsEntities").BeginArray();
  for (const auto& e : entities) {
    w.BeginObject().Member("uuid", e.UUID);
    if (e.TestCaseResultID != 0) w.Member("testCaseResultId", e.TestCaseResultID);
    if (e.TestCaseID != 0) w.Member("testCaseId", e.TestCaseID);
    if (e.TestCaseStepID != 0) w.Member("testCaseStepId", e.TestCaseStepID);
    if (e.EnvRunID != 0) w.Member("envRunId", e.EnvRunID);
    if (!e.Result.empty()) w.Member("result", e.Result);
    if (!e.Message.empty()) w.Member("message", e.Message);
    if (!e.APIStepResult.empty()) w.Key("apiStepResult").Raw(e.APIStepResult);
    if (!e.OutputData.empty()) {
      w.Key("outputData").SortedObject(e.OutputData, [](json::Writer& wr, const std::string& v) {
        wr.String(v);
      });
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Finish();
}

std::shared_ptr<ScreenshotFetcher> NewBTRunnerFetcher(const btrunner::Client& bt) {
  return std::make_shared<BTRunnerFetcher>(bt);
}

VectorRecords<std::string, Status (*)(const std::string&, std::string&)> EncodedRecords(
    const std::vector<std::string>& texts) {
  return VectorRecords<std::string, Status (*)(const std::string&, std::string&)>(texts,
                                                                                  &AppendText);
}

btagent::ScreenshotPosition ParseScreenshotPosition(std::string_view position) {
  if (EqualFold(position, "before")) return btagent::SCREENSHOT_POSITION_BEFORE;
  if (EqualFold(position, "after")) return btagent::SCREENSHOT_POSITION_AFTER;
  if (EqualFold(position, "on_error")) return btagent::SCREENSHOT_POSITION_ON_ERROR;
  return btagent::SCREENSHOT_POSITION_UNSPECIFIED;
}

// ---- Result pages ----

ResultUploader::ResultUploader(std::shared_ptr<const Reporter> reporter, const log::Logger& logger,
                               Options options)
    : reporter_(std::move(reporter)),
      logger_(logger.Named("result-uploader")),
      now_(options.now_epoch_seconds ? std::move(options.now_epoch_seconds)
                                     : std::function<int64_t()>(SystemEpochSeconds)) {}

ResultUploader::Outcome ResultUploader::Upload(const Context& ctx, std::string_view token,
                                               int64_t run_id, int64_t test_case_result_id,
                                               const RecordList& records) {
  Outcome out;
  const size_t total = records.Size();
  if (total == 0) return out;
  const size_t pages = (total + kRecordsPerPage - 1) / kRecordsPerPage;
  out.pages = static_cast<int>(pages);
  logger_.Debug("Uploading step results", log::Int("testCaseResultId", test_case_result_id),
                log::Int("totalResults", static_cast<int64_t>(total)),
                log::Int("totalPages", static_cast<int64_t>(pages)));
  for (size_t page = 0; page < pages; ++page) {
    const size_t first = page * kRecordsPerPage;
    const size_t count = std::min(kRecordsPerPage, total - first);
    auto st = UploadPage(ctx, token, run_id, test_case_result_id, static_cast<int>(page), records,
                         first, count);
    if (!st) {
      logger_.Warn("Failed to upload step result page", log::Int("pageNum", page),
                   log::Int("testCaseResultId", test_case_result_id), log::Err(st.error()));
      if (out.status) out.status = std::move(st);
    }
  }
  return out;
}

Status ResultUploader::UploadPage(const Context& ctx, std::string_view token, int64_t run_id,
                                  int64_t test_case_result_id, int page_num,
                                  const RecordList& records, size_t first, size_t count) {
  auto url = FetchPresignedURL(ctx, token, page_num, run_id, test_case_result_id);
  if (!url) {
    return Fail(
        Error::Wrap(url.error(), fmt::format("fetching presigned URL for page {}", page_num)));
  }

  std::string page = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) page += ',';
    if (auto st = records.AppendJSON(first + i, page); !st) {
      return Fail(
          Error::Wrap(st.error(), fmt::format("marshaling step results page {}", page_num)));
    }
  }
  page += ']';

  auto gz = rpc::GzipCompress(page);
  if (!gz) {
    return Fail(Error::Wrap(Error::Wrap(gz.error(), "gzip write"),
                            fmt::format("gzip compressing page {}", page_num)));
  }
  logger_.Debug("Uploading step result page to S3", log::Int("pageNum", page_num),
                log::Int("resultsInPage", static_cast<int64_t>(count)),
                log::Int("jsonSize", static_cast<int64_t>(page.size())),
                log::Int("gzipSize", static_cast<int64_t>(gz->size())));

  auto resp = reporter_->WebappClient()->PutRaw(ctx, *url, "application/gzip", std::move(*gz));
  if (!resp) return Fail(Error::Wrap(resp.error(), fmt::format("PUT to S3 for page {}", page_num)));
  if (!resp->IsSuccess()) {
    return Failf("PUT to S3 for page {}: status {}", page_num, resp->status_code);
  }
  return Ok();
}

Result<std::string> ResultUploader::FetchPresignedURL(const Context& ctx, std::string_view token,
                                                      int page_num, int64_t run_id,
                                                      int64_t test_case_result_id) {
  const CacheKey key{page_num, test_case_result_id};
  {
    std::lock_guard lock(url_cache_mu_);
    auto it = url_cache_.find(key);
    // A URL is still good in the second of its expiry.
    if (it != url_cache_.end() && it->second.expiry_epoch >= now_()) return it->second.url;
  }
  // Minted outside the lock: two tasks that miss together both mint, the later store wins.
  auto minted =
      reporter_->GetStepResultPagePresignedURL(ctx, token, page_num, run_id, test_case_result_id);
  if (!minted) return Fail(minted.error());
  std::lock_guard lock(url_cache_mu_);
  url_cache_[key] = CachedURL{minted->URL, minted->ExpiryEpoch};
  return minted->URL;
}

// ---- Screenshots ----

ScreenshotUploader::ScreenshotUploader(std::shared_ptr<const ScreenshotFetcher> fetcher,
                                       std::shared_ptr<const ScreenshotReporter> reporter,
                                       const log::Logger& logger)
    : fetcher_(std::move(fetcher)),
      reporter_(std::move(reporter)),
      logger_(logger.Named("screenshot-uploader")) {}

ScreenshotUploader::Outcome ScreenshotUploader::Upload(
    const Context& ctx, std::string_view token, std::string_view session_id,
    int64_t test_case_result_id, const std::vector<ScreenshotRef>& refs) const {
  Outcome out;
  if (refs.empty()) return out;
  logger_.Debug("Uploading screenshots", log::String("sessionId", session_id),
                log::Int("testCaseResultId", test_case_result_id),
                log::Int("count", static_cast<int64_t>(refs.size())));
  for (const auto& ref : refs) {
    auto st = UploadOne(ctx, token, session_id, test_case_result_id, ref);
    if (st) continue;
    if (st.error().Is(kErrNoScreenshotData)) {
      out.missing_step_uuids.push_back(ref.StepUUID);
      continue;
    }
    logger_.Warn("Failed to upload screenshot", log::String("stepId", ref.StepID),
                 log::String("position", ref.Position), log::Err(st.error()));
    if (out.status) out.status = std::move(st);
  }
  return out;
}

Status ScreenshotUploader::UploadOne(const Context& ctx, std::string_view token,
                                     std::string_view session_id, int64_t test_case_result_id,
                                     const ScreenshotRef& ref) const {
  btagent::GetArtifactRequest req;
  req.set_session_id(std::string(session_id));
  req.set_step_id(ref.StepID);
  req.set_artifact_type(btagent::ARTIFACT_CONTENT_TYPE_SCREENSHOT);
  req.set_position(ParseScreenshotPosition(ref.Position));
  if (ref.DatasetIndex) req.set_dataset_index(*ref.DatasetIndex);
  if (ref.ExecutionIndex) req.set_execution_index(*ref.ExecutionIndex);
  auto reply = fetcher_->GetArtifact(ctx, req);
  if (!reply) return Fail(Error::Wrap(reply.error(), "fetching screenshot from BT Runner"));
  if (!reply->has_data()) {
    logger_.Debug("No screenshot for step (page gone or capture failed)",
                  log::String("stepId", ref.StepID), log::String("stepUUID", ref.StepUUID));
    return Fail(kErrNoScreenshotData);
  }
  auto bytes = DecodeBase64(reply->base64_data());
  if (!bytes) return Fail(Error::Wrap(bytes.error(), "decoding base64 screenshot"));

  std::string url = ref.UploadURL;
  const bool used_step_url = !url.empty();
  if (url.empty()) {
    const int64_t result_id =
        ref.OverrideTestCaseResultID != 0 ? ref.OverrideTestCaseResultID : test_case_result_id;
    auto minted =
        reporter_->GetScreenshotPresignedURL(ctx, token, result_id, ref.StepUUID + ".jpg");
    if (!minted) return Fail(Error::Wrap(minted.error(), "fetching screenshot presigned URL"));
    url = std::move(minted->URL);
  }
  logger_.Debug("Uploading screenshot to S3", log::String("stepId", ref.StepID),
                log::String("position", ref.Position), log::String("stepUUID", ref.StepUUID),
                log::Int("size", static_cast<int64_t>(bytes->size())),
                log::Bool("usedStepEntityURL", used_step_url));
  auto resp = reporter_->WebappClient()->PutRaw(ctx, url, "image/jpeg", std::move(*bytes));
  if (!resp) return Fail(Error::Wrap(resp.error(), "PUT screenshot to S3"));
  if (!resp->IsSuccess()) return Failf("PUT screenshot to S3: status {}", resp->status_code);
  return Ok();
}

// ---- Page sources ----

PageSourceUploader::PageSourceUploader(std::shared_ptr<const ScreenshotFetcher> fetcher,
                                       std::shared_ptr<const PageSourceReporter> reporter,
                                       const log::Logger& logger)
    : fetcher_(std::move(fetcher)),
      reporter_(std::move(reporter)),
      logger_(logger.Named("pagesource-uploader")) {}

Status PageSourceUploader::Upload(const Context& ctx, std::string_view token,
                                  std::string_view session_id, int64_t run_id,
                                  int64_t test_case_result_id,
                                  const std::vector<PageSourceRef>& refs) const {
  if (refs.empty()) return Ok();
  logger_.Debug("Uploading page sources", log::String("sessionId", session_id),
                log::Int("testCaseResultId", test_case_result_id),
                log::Int("count", static_cast<int64_t>(refs.size())));
  Status first;
  for (const auto& ref : refs) {
    auto st = UploadOne(ctx, token, session_id, run_id, test_case_result_id, ref);
    if (st) continue;
    logger_.Warn("Failed to upload page source", log::String("stepId", ref.StepID),
                 log::Err(st.error()));
    if (first) first = std::move(st);
  }
  return first;
}

Status PageSourceUploader::UploadOne(const Context& ctx, std::string_view token,
                                     std::string_view session_id, int64_t run_id,
                                     int64_t test_case_result_id, const PageSourceRef& ref) const {
  btagent::GetArtifactRequest req;
  req.set_session_id(std::string(session_id));
  req.set_step_id(ref.StepID);
  req.set_artifact_type(btagent::ARTIFACT_CONTENT_TYPE_PAGE_SOURCE);
  req.set_position(btagent::SCREENSHOT_POSITION_ON_ERROR);
  if (ref.DatasetIndex) req.set_dataset_index(*ref.DatasetIndex);
  if (ref.ExecutionIndex) req.set_execution_index(*ref.ExecutionIndex);
  auto reply = fetcher_->GetArtifact(ctx, req);
  if (!reply) return Fail(Error::Wrap(reply.error(), "fetching page source from BT Runner"));
  if (!reply->has_data()) {
    logger_.Debug("No page source data available", log::String("stepId", ref.StepID));
    return Ok();
  }
  auto bytes = DecodeBase64(reply->base64_data());
  if (!bytes) return Fail(Error::Wrap(bytes.error(), "decoding base64 page source"));

  auto client = reporter_->WebappClient();
  if (run_id != 0) {
    webapp::FailedStepLocatorTreeRequest tree;
    tree.step_result_uuid = ref.StepUUID;
    tree.run_id = run_id;
    // The locator tree names the step group that produced the step; the page source itself
    // stays under the test case (below).
    tree.test_case_result_id =
        ref.OverrideTestCaseResultID != 0 ? ref.OverrideTestCaseResultID : test_case_result_id;
    tree.page_source = *bytes;
    tree.is_learned_element = false;
    if (auto st = client->PostFailedStepLocatorTree(ctx, token, tree); st) {
      logger_.Debug("Uploaded failed-step locator tree", log::String("stepUUID", ref.StepUUID),
                    log::Int("runId", run_id),
                    log::Int("testCaseResultId", tree.test_case_result_id));
    } else {
      logger_.Warn("Failed to upload failed-step locator tree (non-fatal)",
                   log::String("stepUUID", ref.StepUUID), log::Err(st.error()));
    }
  } else {
    logger_.Debug("No run id; skipping failed-step locator tree upload",
                  log::String("stepId", ref.StepID));
  }

  std::string url = ref.UploadURL;
  if (url.empty()) {
    auto minted = reporter_->GetScreenshotPresignedURL(ctx, token, test_case_result_id,
                                                       ref.StepUUID + ".html");
    if (!minted) return Fail(Error::Wrap(minted.error(), "fetching page source presigned URL"));
    url = std::move(minted->URL);
  }
  const std::string content_type = reply->mime_type().empty() ? "text/html" : reply->mime_type();
  auto resp = client->PutRaw(ctx, url, content_type, std::move(*bytes));
  if (!resp) return Fail(Error::Wrap(resp.error(), "PUT page source to S3"));
  if (!resp->IsSuccess()) return Failf("PUT page source to S3: status {}", resp->status_code);
  return Ok();
}

}  // namespace corvalt::agent::upload
