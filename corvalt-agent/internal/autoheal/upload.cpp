/*
 * Sends the auto-heal outcome of one test case to the web application and, through presigned URLs
 * it hands out, to storage. UploadAutoHealResults first writes the case result id into the
 * entries, then runs three steps in a row under one shared time limit: a summary document, the
 * list of healed element ids, and one document per healed element. The steps pass nothing to each
 * other; each logs its own failure and returns, so a later step still runs and the caller gets no
 * error. Entries are read leniently: a missing or wrongly typed member becomes an empty default.
 */
#include "corvalt-agent/internal/autoheal/upload.h"

#include <chrono>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/json/json.h"
#include "foundation/json/number.h"

namespace corvalt::agent::autoheal {

namespace {

using JSON = nlohmann::json;

// Covers all three steps together, not each request, so a slow summary upload leaves less time for
// the rest.
constexpr auto kUploadBudget = std::chrono::seconds(60);

// The member of an object, or nullptr when `obj` is no object or lacks it.
const JSON* Member(const JSON& obj, std::string_view key) {
  // The check comes first because find is meaningful for objects only. The returned pointer aims
  // into `obj` and is good only while that value lives and is not changed.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Members of the wrong kind count as absent.
std::string Text(const JSON& obj, std::string_view key) {
  // The kind is tested before get, which would throw on a value that is not a string.
  const JSON* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}
double Number(const JSON& obj, std::string_view key) {
  // Integers are widened to double; a result of 0 may mean zero, absent or not a number.
  const JSON* v = Member(obj, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0;
}
bool Flag(const JSON& obj, std::string_view key) {
  const JSON* v = Member(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// An element id: an integer, or a floating-point number cut to its integer part; 0 otherwise.
int64_t ElementIDOf(const JSON& element) {
  const JSON* v = Member(element, "elementId");
  if (v == nullptr) return 0;
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Casting a double outside the range of int64_t is undefined, so the bounds sit just inside
    // 2^63, about 9.22e18. The negated form also turns away NaN, for which both comparisons are
    // false. So 42.9 gives 42, and 1e19 gives 0.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return json::ReadInt(*v).value_or(0);
}

// A flat copy of one healed element that owns its values, so it does not depend on the entry it
// was read from.
struct HealedElementInfo {
  int64_t element_id = 0;
  std::string heal_type, action_type, original_value, original_type, healed_value, healed_type;
  double heal_duration = 0;
  double backup_iterations = 0;
  std::string app_type;
  // Starts as an empty array, which HealedElementDocument reads as "no anchors".
  JSON anchored_by = JSON::array();
  bool is_tmp_primary = false;
  std::string source;
};

// The successful heals of the steps' "ui-identifier" elements that pass `keep`, each element id
// once (the first step's details), in entry order.
template <typename Keep>
std::vector<HealedElementInfo> CollectSuccessHealedElements(const std::vector<JSON>& entries,
                                                            Keep keep) {
  std::vector<HealedElementInfo> out;
  // Serves only to spot repeated ids; the order of the result comes from `out`.
  std::set<int64_t> seen;
  for (const auto& entry : entries) {
    const JSON* meta = Member(entry, "autoHealMetadata");
    if (meta == nullptr || !meta->is_object()) continue;
    const JSON* healed = Member(*meta, "healedElements");
    if (healed == nullptr || !healed->is_object()) continue;
    const JSON* el = Member(*healed, "ui-identifier");
    if (el == nullptr || !el->is_object()) continue;
    // The filter runs before the id is noted, so an element it rejects does not block a later one
    // with the same id.
    if (Text(*el, "status") != "SUCCESS" || !keep(*el)) continue;
    const int64_t id = ElementIDOf(*el);
    // insert tests and records in one call. Ids 42, 43, 42 give two results, with the details of
    // the first 42; id 0 means no usable id and is skipped.
    if (id == 0 || !seen.insert(id).second) continue;
    HealedElementInfo info;
    info.element_id = id;
    info.heal_type = Text(*el, "healType");
    info.action_type = Text(*el, "actionType");
    info.original_value = Text(*el, "originalLocatorValue");
    info.original_type = Text(*el, "originalLocatorType");
    info.healed_value = Text(*el, "healedLocatorValue");
    info.healed_type = Text(*el, "healedLocatorType");
    info.heal_duration = Number(*el, "healDuration");
    info.backup_iterations = Number(*el, "backupIterations");
    info.app_type = Text(*el, "appType");
    if (const JSON* a = Member(*el, "anchoredBy"); a != nullptr && a->is_array()) {
      info.anchored_by = *a;
    }
    info.is_tmp_primary = Flag(*el, "isTmpPrimary");
    info.source = Text(*el, "source");
    out.push_back(std::move(info));
  }
  return out;
}

// One application type stands for the whole list in a request: the first that is not empty, or an
// empty text when no element has one.
std::string FirstAppType(const std::vector<HealedElementInfo>& list) {
  for (const auto& e : list) {
    if (!e.app_type.empty()) return e.app_type;
  }
  return {};
}

// Changes the caller's entries in place. It has to run before the summary is built, because that
// copies healedElements as they are then. Elements under every key are filled in, not just
// "ui-identifier".
void EnrichTestCaseResultID(UploadInput& in) {
  for (auto& entry : in.entries) {
    if (!entry.is_object()) continue;
    auto meta = entry.find("autoHealMetadata");
    if (meta == entry.end() || !meta->is_object()) continue;
    auto healed = meta->find("healedElements");
    if (healed == meta->end() || !healed->is_object()) continue;
    for (auto& [key, element] : healed->items()) {
      if (!element.is_object()) continue;
      auto id = element.find("testCaseResultId");
      // An id that is already there is kept, even if it differs; only a missing or null one is
      // set.
      if (id != element.end() && !id->is_null()) continue;
      element["testCaseResultId"] = in.test_case_result_id;
      in.logger.Debug("Enriched healedElement with testCaseResultId", log::String("key", key),
                      log::Int("testCaseResultId", in.test_case_result_id));
    }
  }
}

struct Summary {
  JSON doc;
  int64_t success = 0, failure = 0;
  // Tells "no entry had metadata" apart from real counts, and lets the upload be skipped.
  bool any = false;
};

Summary BuildAutoHealSummary(const UploadInput& in) {
  Summary s;
  JSON healed = JSON::array();
  for (const auto& entry : in.entries) {
    const JSON* meta = Member(entry, "autoHealMetadata");
    if (meta == nullptr || !meta->is_object()) continue;
    s.any = true;
    // A missing member is written as null, so each item of the list has the same four members.
    auto member = [&](std::string_view key) {
      const JSON* v = Member(*meta, key);
      return v != nullptr ? *v : JSON(nullptr);
    };
    const JSON* step = Member(entry, "stepResult");
    healed.push_back({{"stepResult", step != nullptr ? *step : JSON(nullptr)},
                      {"stepResultUuid", member("stepResultUuid")},
                      {"status", member("status")},
                      {"healedElements", member("healedElements")}});
    // Any other status, a missing one included, counts as a failure: SUCCESS, FAILED and none give
    // 1 success, 2 failures and a total of 3.
    if (Text(*meta, "status") == "SUCCESS") {
      ++s.success;
    } else {
      ++s.failure;
    }
  }
  s.doc = {{"healedStepResults", std::move(healed)},
           {"healedAfterStepResults", JSON::array()},
           {"successCount", s.success},
           {"failureCount", s.failure},
           {"totalCount", s.success + s.failure},
           {"runType", "normal"},
           {"testCaseResult", in.test_case_result}};
  return s;
}

// The URL may arrive as a quoted text with a line end, so quotes, spaces and line breaks are taken
// off both ends. A body made only of these gives an empty result, which the caller reports.
std::string TrimURL(std::string_view s) {
  auto strip = [](char c) { return c == '"' || c == ' ' || c == '\n' || c == '\r'; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void UploadAutoHealSummary(const Context& ctx, const UploadInput& in) {
  Summary s = BuildAutoHealSummary(in);
  if (!s.any) return;
  const auto& log = in.logger;
  auto resp = in.webapp_client->Get(
      ctx, webapp::AutoHealTestCaseResultPresignedURL(in.base_url, in.test_case_result_id),
      in.token);
  if (!resp) {
    log.Error("Failed to get auto-heal summary presigned URL", log::Err(resp.error()));
    return;
  }
  if (!resp->IsSuccess()) {
    log.Error("Webapp returned non-success for auto-heal summary presigned URL",
              log::Int("status", resp->status_code));
    return;
  }
  const std::string url = TrimURL(resp->body);
  if (url.empty()) {
    log.Error("Empty presigned URL for auto-heal summary");
    return;
  }
  json::Writer w;
  w.Value(s.doc);
  auto body = w.Finish();
  if (!body) {
    log.Error("Failed to marshal auto-heal summary", log::Err(body.error()));
    return;
  }
  // No token is passed, as a presigned URL carries its own authorization. The document is moved
  // out, so `body` must not be used after this.
  auto put = in.webapp_client->PutRaw(ctx, url, "application/json", std::move(*body));
  if (!put) {
    log.Error("Failed to upload auto-heal summary to S3", log::Err(put.error()));
  } else if (put->IsSuccess()) {
    log.Info("Uploaded auto-heal summary", log::Int("testCaseResultId", in.test_case_result_id),
             log::Int("successCount", s.success), log::Int("failureCount", s.failure));
  } else {
    log.Error("S3 returned non-success for auto-heal summary",
              log::Int("status", put->status_code));
  }
}

void MarkAsHealed(const Context& ctx, const UploadInput& in) {
  // Elements flagged as learned are left out; a missing or non-boolean isLearned counts as not
  // learned. The request is sent even for an empty list, with elementIds as [].
  auto list = CollectSuccessHealedElements(in.entries,
                                           [](const JSON& el) { return !Flag(el, "isLearned"); });
  json::Writer w;
  w.BeginObject().Member("testCaseResultId", in.test_case_result_id).Key("elementIds").BeginArray();
  for (const auto& e : list) w.Int(e.element_id);
  w.EndArray();
  if (auto app = FirstAppType(list); !app.empty()) w.Member("appType", app);
  w.EndObject();
  const auto& log = in.logger;
  auto resp =
      in.webapp_client->Post(ctx, webapp::MarkAsHealedURL(in.base_url), in.token, w.Buffer());
  if (!resp) {
    log.Error("Failed to mark as healed", log::Err(resp.error()));
  } else if (!resp->IsSuccess()) {
    log.Error("Webapp returned non-success for mark-as-healed",
              log::Int("status", resp->status_code));
  } else {
    log.Info("Marked as healed", log::Int("testCaseResultId", in.test_case_result_id),
             log::Int("elementCount", static_cast<int64_t>(list.size())));
  }
}

// Returns an empty text when the document cannot be written; a real document is never empty, so
// the caller can test for that.
std::string HealedElementDocument(const HealedElementInfo& e, int64_t test_case_result_id) {
  JSON doc = {{"elementId", e.element_id},
              {"healType", e.heal_type},
              {"actionType", e.action_type},
              {"originalLocatorValue", e.original_value},
              {"originalLocatorType", e.original_type},
              {"healedLocatorValue", e.healed_value},
              {"healedLocatorType", e.healed_type},
              {"healDuration", e.heal_duration},
              {"status", "SUCCESS"},
              {"backupIterations", e.backup_iterations},
              {"testCaseResultId", test_case_result_id},
              {"isLearned", false}};
  // isTmpPrimary goes along only with anchors; without them both members are absent, even if the
  // flag was set.
  if (!e.anchored_by.empty()) {
    doc["anchoredBy"] = e.anchored_by;
    doc["isTmpPrimary"] = e.is_tmp_primary;
  }
  if (!e.source.empty()) doc["source"] = e.source;
  json::Writer w;
  w.Value(doc);  // an unordered object: members in ascending order
  auto out = w.Finish();
  return out ? *out : std::string();
}

void UploadSavedLocators(const Context& ctx, const UploadInput& in) {
  // The version id is part of the request for the URLs, so a run without one has nothing to ask
  // for.
  if (in.application_version_id == 0) return;
  // Heals of these two types are left out, while an element with no healType passes. isLearned
  // plays no part here, unlike in MarkAsHealed.
  auto list = CollectSuccessHealedElements(in.entries, [](const JSON& el) {
    const std::string type = Text(el, "healType");
    return type != "SAVED_LOCATOR_HEAL" && type != "GEN_AI_AUTOHEAL";
  });
  if (list.empty()) return;
  const auto& log = in.logger;
  json::Writer ids;
  ids.BeginArray();
  for (const auto& e : list) ids.Int(e.element_id);
  ids.EndArray();
  std::map<std::string, std::string> urls;
  // Handed to Post to read the answer into `urls`. A null body or null value just means no URL,
  // and the affected elements are warned about below; a value of another kind fails the whole
  // answer.
  auto decode = [&](std::string_view body) -> Status {
    auto v = json::Parse(body);
    if (!v) return Fail(v.error());
    if (v->is_null()) return Ok();
    if (!v->is_object()) return Failf("presigned URLs: not an object");
    for (const auto& [key, value] : v->items()) {
      if (value.is_null()) continue;
      if (!value.is_string()) return Failf("presigned URL of {}: not a text", key);
      urls[key] = value.get<std::string>();
    }
    return Ok();
  };
  auto resp =
      in.webapp_client->Post(ctx,
                             webapp::AutoHealElementPresignedURLsURL(
                                 in.base_url, in.application_version_id, FirstAppType(list)),
                             in.token, ids.Buffer(), decode);
  if (!resp) {
    log.Error("Failed to get autoheal presigned URLs", log::Err(resp.error()));
    return;
  }
  if (!resp->IsSuccess()) {
    log.Error("Webapp returned non-success for autoheal presigned URLs",
              log::Int("status", resp->status_code));
    return;
  }
  JSON sent = JSON::array();
  for (const auto& e : list) {
    // The answer is keyed by the id as decimal text: element 42 is looked up as "42".
    auto it = urls.find(std::to_string(e.element_id));
    if (it == urls.end() || it->second.empty()) {
      log.Warn("No presigned URL for element", log::Int("elementId", e.element_id));
      continue;
    }
    const std::string doc = HealedElementDocument(e, in.test_case_result_id);
    // Gathers the outcome of writing and uploading, so both kinds of failure are logged in one
    // place and the loop goes on with the next element.
    Status st = Ok();
    if (doc.empty()) {
      st = Failf("marshaling healed element: unsupported value");
    } else {
      auto put = in.webapp_client->PutRaw(ctx, it->second, "application/json", doc);
      if (!put) {
        st = Fail(Error::Wrap(put.error(), "uploading to S3"));
      } else if (!put->IsSuccess()) {
        st = Failf("S3 returned status {}", put->status_code);
      }
    }
    if (!st) {
      log.Error("Failed to upload healed element", log::Int("elementId", e.element_id),
                log::Err(st.error()));
      continue;
    }
    log.Debug("Uploaded healed element to S3", log::Int("elementId", e.element_id));
    // Reached only after a successful upload, so the final log line lists what was stored and not
    // what was attempted.
    sent.push_back(e.element_id);
  }
  if (!sent.empty()) {
    log.Info("Uploaded auto-heal saved locators",
             log::Int("count", static_cast<int64_t>(sent.size())), log::Json("elementIds", sent));
  }
}

}  // namespace

// Takes the input by non-const reference because the entries are completed in place, which the
// caller will see afterwards.
void UploadAutoHealResults(const Context& ctx, UploadInput& input) {
  if (!input.webapp_client) {
    input.logger.Error("Failed to upload auto-heal results",
                       log::String("error", "no web application client"));
    return;
  }
  // The limit is derived from the caller's context, and every request below must use budget.ctx
  // for it to count.
  auto budget = ctx.WithTimeout(kUploadBudget);
  EnrichTestCaseResultID(input);
  UploadAutoHealSummary(budget.ctx, input);
  MarkAsHealed(budget.ctx, input);
  UploadSavedLocators(budget.ctx, input);
  budget.cancel();
}

}  // namespace corvalt::agent::autoheal
