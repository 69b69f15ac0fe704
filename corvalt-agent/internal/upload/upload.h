// Carries a test case's step results to the platform's object storage, always through presigned
// URLs: the step-result document as numbered gzip pages of 100 records, step screenshots and the
// page sources of failed steps (both fetched from the BT Runner). One set of uploaders serves one
// test case; the batch pipeline calls them from several upload tasks at once. Nothing is retried
// within a call: the next batch uploads the whole document again.
//
// The package also holds the small records and interfaces through which the uploaders reach the
// run's result reporter, the BT Runner and the web application, so that those sit behind
// interfaces here and the reporter can implement them without a cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

// Only named here: the runner's session schema is one 28k-line generated header that most users
// of the upload records never touch. The underlying type is the one protoc gives every enum.
namespace btagent {
class GetArtifactRequest;
class GetArtifactResponse;
enum ScreenshotPosition : int;
}  // namespace btagent

namespace corvalt::agent::btrunner {
class Client;
}
namespace corvalt::agent::webapp {
class Client;
}

namespace corvalt::agent::upload {

// A presigned PUT URL as the web application mints it ({"url", "expiryEpoch"}).
struct StepResultPresignedURL {
  std::string URL;
  int64_t ExpiryEpoch = 0;  // epoch seconds; 0 when the minting call gives none
};

// Body and reply of the execution-video URL minting.
struct ExecutionVideoUploadURLRequest {
  std::string ResultEntityType;
  int64_t ResultEntityID = 0;
};
struct ExecutionVideoUploadURL {
  std::string UploadURL;
};
// {"resultEntityType":...,"resultEntityId":...}
std::string Encode(const ExecutionVideoUploadURLRequest& request);

// The persisting of API-step fields of step results (POST "/test_step_results").
struct RelatedFieldsRequestEntity {
  std::string UUID;
  int64_t TestCaseResultID = 0;                   // left out when 0
  int64_t TestCaseID = 0;                         // left out when 0
  int64_t TestCaseStepID = 0;                     // left out when 0
  int64_t EnvRunID = 0;                           // left out when 0
  std::string Result;                             // left out when empty
  std::string Message;                            // left out when empty
  std::string APIStepResult;                      // raw JSON, left out when empty
  std::map<std::string, std::string> OutputData;  // left out when empty
};
struct RelatedFieldsResponseEntity {
  std::string UUID;
  std::optional<int64_t> APIStepResultID;
};
// {"relatedFieldsEntities":[...]}; fails only on an invalid raw apiStepResult.
Result<std::string> EncodeRelatedFieldsRequest(
    const std::vector<RelatedFieldsRequestEntity>& entities);

// What the streamer's persist step calls (the run's result reporter).
class WebappStepResultPersister {
 public:
  virtual ~WebappStepResultPersister() = default;
  virtual Result<std::vector<RelatedFieldsResponseEntity>> PersistStepResults(
      const Context& ctx, std::string_view token,
      const std::vector<RelatedFieldsRequestEntity>& entities) const = 0;
};

// The result uploader's view of the run's result reporter.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual Result<StepResultPresignedURL> GetStepResultPagePresignedURL(
      const Context& ctx, std::string_view token, int page_number, int64_t run_id,
      int64_t test_case_result_id) const = 0;
  virtual std::shared_ptr<const webapp::Client> WebappClient() const = 0;
};

// The screenshot and page-source uploaders' view of the run's result reporter: URLs for assets
// under a result id (the returned URL has no expiry).
class ScreenshotReporter {
 public:
  virtual ~ScreenshotReporter() = default;
  virtual Result<StepResultPresignedURL> GetScreenshotPresignedURL(
      const Context& ctx, std::string_view token, int64_t test_case_result_id,
      std::string_view asset_name) const = 0;
  virtual std::shared_ptr<const webapp::Client> WebappClient() const = 0;
};
using PageSourceReporter = ScreenshotReporter;

// Artifacts of a runner session (the BT Runner client's GetArtifact).
class ScreenshotFetcher {
 public:
  virtual ~ScreenshotFetcher() = default;
  virtual Result<btagent::GetArtifactResponse> GetArtifact(
      const Context& ctx, const btagent::GetArtifactRequest& request) const = 0;
};
// The BT Runner client as a fetcher; the runner process (which owns the client) outlives the
// test case that uploads.
std::shared_ptr<ScreenshotFetcher> NewBTRunnerFetcher(const btrunner::Client& bt);

// The records of one step-result document, in document order. The uploader asks each record for
// its compact JSON text while it builds a page, so the record type stays the streamer's.
class RecordList {
 public:
  virtual ~RecordList() = default;
  virtual size_t Size() const = 0;
  // Appends record `index` as one compact JSON value.
  virtual Status AppendJSON(size_t index, std::string& out) const = 0;
};

// A RecordList over a vector and a function that appends one element's JSON:
//   auto list = upload::Records(rows, [](const TestCaseStepResult& r, std::string& out) {...});
template <typename T, typename AppendFn>
class VectorRecords final : public RecordList {
 public:
  VectorRecords(const std::vector<T>& items, AppendFn append) : items_(items), append_(append) {}
  size_t Size() const override { return items_.size(); }
  Status AppendJSON(size_t index, std::string& out) const override {
    return append_(items_[index], out);
  }

 private:
  const std::vector<T>& items_;
  AppendFn append_;
};
template <typename T, typename AppendFn>
VectorRecords<T, AppendFn> Records(const std::vector<T>& items, AppendFn append) {
  return VectorRecords<T, AppendFn>(items, std::move(append));
}
// Records that are already encoded, one JSON text each.
VectorRecords<std::string, Status (*)(const std::string&, std::string&)> EncodedRecords(
    const std::vector<std::string>& texts);

inline constexpr size_t kRecordsPerPage = 100;

// Writes the step-result document as pages 0, 1, ... of kRecordsPerPage records.
class ResultUploader {
 public:
  struct Options {
    // Current time in epoch seconds (the expiry of cached URLs is compared against it).
    std::function<int64_t()> now_epoch_seconds;
  };
  ResultUploader(std::shared_ptr<const Reporter> reporter, const log::Logger& logger,
                 Options options = {});

  struct Outcome {
    int pages = 0;  // every page of the list, uploaded or not
    Status status;  // the first page's error, if any
  };
  // Uploads every page, page 0 first; a failed page is logged and the next still goes out.
  Outcome Upload(const Context& ctx, std::string_view token, int64_t run_id,
                 int64_t test_case_result_id, const RecordList& records);
  // One page: records [first, first + count) of `records` as page `page_num` (the streamer's
  // page writer sends only the pages that changed).
  Status UploadPage(const Context& ctx, std::string_view token, int64_t run_id,
                    int64_t test_case_result_id, int page_num, const RecordList& records,
                    size_t first, size_t count);

 private:
  struct CacheKey {
    int page_num = 0;
    int64_t test_case_result_id = 0;
    auto operator<=>(const CacheKey&) const = default;
  };
  struct CachedURL {
    std::string url;
    int64_t expiry_epoch = 0;
  };
  Result<std::string> FetchPresignedURL(const Context& ctx, std::string_view token, int page_num,
                                        int64_t run_id, int64_t test_case_result_id);

  const std::shared_ptr<const Reporter> reporter_;
  const log::Logger logger_;
  const std::function<int64_t()> now_;
  std::mutex url_cache_mu_;  // guards url_cache_
  std::map<CacheKey, CachedURL> url_cache_;
};

// A step screenshot waiting to be uploaded.
struct ScreenshotRef {
  std::string StepID;    // the runner's node name, "Step_n" and the step id
  std::string StepUUID;  // uuid of the step-result record
  std::string Position;  // "before", "after" or "on_error" (any case)
  std::optional<int32_t> DatasetIndex;
  std::optional<int32_t> ExecutionIndex;
  std::string UploadURL;  // a URL the step already carries, else empty
  std::string SourceTreeID;
  int64_t OverrideTestCaseResultID = 0;  // the producing step group's result id, else 0
};

// A failed step's page source waiting to be uploaded.
struct PageSourceRef {
  std::string StepID;
  std::string StepUUID;
  std::optional<int32_t> DatasetIndex;
  std::optional<int32_t> ExecutionIndex;
  std::string UploadURL;
  std::string SourceTreeID;
  int64_t OverrideTestCaseResultID = 0;
  int64_t StepIDNum = 0;
};

// The runner no longer has the screenshot: reported back, never a failure.
extern const Error kErrNoScreenshotData;  // "no screenshot data available"

// "before" 1, "after" 2, "on_error" 3 (any case), anything else 0.
btagent::ScreenshotPosition ParseScreenshotPosition(std::string_view position);

class ScreenshotUploader {
 public:
  ScreenshotUploader(std::shared_ptr<const ScreenshotFetcher> fetcher,
                     std::shared_ptr<const ScreenshotReporter> reporter, const log::Logger& logger);

  struct Outcome {
    std::vector<std::string> missing_step_uuids;  // steps the runner had no screenshot for
    Status status;                                // the first other error
  };
  Outcome Upload(const Context& ctx, std::string_view token, std::string_view session_id,
                 int64_t test_case_result_id, const std::vector<ScreenshotRef>& refs) const;

 private:
  Status UploadOne(const Context& ctx, std::string_view token, std::string_view session_id,
                   int64_t test_case_result_id, const ScreenshotRef& ref) const;

  const std::shared_ptr<const ScreenshotFetcher> fetcher_;
  const std::shared_ptr<const ScreenshotReporter> reporter_;
  const log::Logger logger_;
};

class PageSourceUploader {
 public:
  PageSourceUploader(std::shared_ptr<const ScreenshotFetcher> fetcher,
                     std::shared_ptr<const PageSourceReporter> reporter, const log::Logger& logger);

  // Returns the first failure after every reference was tried.
  Status Upload(const Context& ctx, std::string_view token, std::string_view session_id,
                int64_t run_id, int64_t test_case_result_id,
                const std::vector<PageSourceRef>& refs) const;

 private:
  Status UploadOne(const Context& ctx, std::string_view token, std::string_view session_id,
                   int64_t run_id, int64_t test_case_result_id, const PageSourceRef& ref) const;

  const std::shared_ptr<const ScreenshotFetcher> fetcher_;
  const std::shared_ptr<const PageSourceReporter> reporter_;
  const log::Logger logger_;
};

}  // namespace corvalt::agent::upload
