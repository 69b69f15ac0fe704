#include "corvalt-agent/internal/testdata/testdata.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "corvalt-agent/internal/httpx/httpx.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"

namespace corvalt::agent::testdata {

namespace {

struct UpdateRequest {
  std::string worktree_path;
  int64_t step_id = 0;
  int64_t test_case_result_id = 0;
  nlohmann::json output_data;  // an object of texts, or null
};

Result<int64_t> ReadInt(const nlohmann::json& v, std::string_view key) {
  if (!v.is_number_integer()) return Failf("{}: not an integer", key);
  auto n = json::ReadInt(v);
  if (!n) return Failf("{}: number out of range", key);
  return *n;
}

Result<UpdateRequest> Decode(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (v->is_null()) return UpdateRequest{};
  if (!v->is_object()) return Failf("not an object");
  UpdateRequest r;
  r.output_data = nullptr;
  for (const auto& [key, value] : v->items()) {
    if (value.is_null()) continue;
    if (key == "worktreePath") {
      if (!value.is_string()) return Failf("worktreePath: not a string");
      r.worktree_path = value.get<std::string>();
    } else if (key == "stepId") {
      auto n = ReadInt(value, key);
      if (!n) return Fail(n.error());
      r.step_id = *n;
    } else if (key == "testCaseResultId") {
      auto n = ReadInt(value, key);
      if (!n) return Fail(n.error());
      r.test_case_result_id = *n;
    } else if (key == "outputData") {
      if (!value.is_object()) return Failf("outputData: not an object");
      r.output_data = nlohmann::json::object();
      for (const auto& [name, item] : value.items()) {
        if (item.is_null()) {
          r.output_data[name] = "";
        } else if (item.is_string()) {
          r.output_data[name] = item;
        } else {
          return Failf("outputData.{}: not a string", name);
        }
      }
    }
  }
  return r;
}

}  // namespace

net::HandlerFunc Handler(std::shared_ptr<const subtree::Registry> registry,
                         const log::Logger& logger, Options options) {
  return [registry = std::move(registry), logger, options](net::Request& req,
                                                           net::ResponseWriter& w) {
    if (!httpx::RequireMethod(w, req, "POST")) return;
    auto text = httpx::ReadFirstJSONValue(req, options.max_body);
    Result<UpdateRequest> r = text ? Decode(*text) : Result<UpdateRequest>(Fail(text.error()));
    if (!r) {
      logger.Warn("Invalid update-test-data request", log::Err(r.error()));
      if (text.has_value() || !text.error().Is(net::kErrBodyTooLarge)) {
        net::WriteError(w, "invalid request body", 400);
      } else {
        net::WriteError(w, "invalid request body", 413);
      }
      return;
    }
    if (r->worktree_path.empty() || r->step_id == 0 || r->test_case_result_id == 0) {
      net::WriteError(w, "worktreePath, stepId, and testCaseResultId are required", 400);
      return;
    }
    auto run = registry->RequireContext(w, r->worktree_path);
    if (!run) return;
    // The output is stored under the running case's own result: a result id named by the
    // caller could point into another run's results.
    if (r->test_case_result_id != run->TestCaseResultID) {
      logger.Debug("update-test-data names another result id; the running case's is used",
                   log::Int("requested", r->test_case_result_id),
                   log::Int("testCaseResultId", run->TestCaseResultID));
    }
    json::Writer body;
    body.BeginObject().Key("relatedFieldsEntities").BeginArray().BeginObject();
    body.Member("testCaseStepId", r->step_id)
        .Member("testCaseResultId", run->TestCaseResultID)
        .Key("outputData")
        .Value(r->output_data);
    body.EndObject().EndArray().EndObject();

    auto deadline = Context::Background().WithTimeout(options.deadline);
    Result<webapp::Response> resp =
        run->WebappClient
            ? run->WebappClient->Post(deadline.ctx, webapp::TestStepResultsURL(run->WebappBaseURL),
                                      run->AuthToken, body.Buffer())
            : Result<webapp::Response>(Failf("no web application client"));
    deadline.cancel();
    if (!resp) {
      logger.Error("Failed to update test data", log::Int("stepId", r->step_id),
                   log::Err(resp.error()));
      net::WriteError(w, "updating test data: " + resp.error().Message(), 500);
      return;
    }
    if (resp->IsSuccess()) {
      logger.Debug("Test data profile updated", log::Int("stepId", r->step_id));
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(R"({"success":true})");
      return;
    }
    logger.Warn("Webapp returned non-success for test data update", log::Int("stepId", r->step_id),
                log::Int("status", resp->status_code));
    w.WriteHeader(resp->status_code);
    (void)w.Write(resp->body);
  };
}

}  // namespace corvalt::agent::testdata
