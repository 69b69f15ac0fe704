// The locator callbacks of the BT Runner: backup and saved locators of an element, the heal's
// screenshot context, learned and replaced elements, the failed step's page source, locator-tier
// outcomes, backup execution results, analytics upload addresses and the heal-started notice.
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "corvalt-agent/internal/autoheal/autoheal.h"
#include "corvalt-agent/internal/autoheal/healcontext.h"
#include "corvalt-agent/internal/httpx/httpx.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"
#include "foundation/rpc/wire.h"

namespace corvalt::agent::autoheal {

namespace {

using JSON = nlohmann::json;

// The element id at the end of a callback path: a signed decimal integer other than 0.
std::optional<int64_t> ElementID(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view s = path.substr(prefix.size());
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

// The web application's locator type as the runner names it.
std::string RunnerLocatorType(const std::string& type) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"XPATH", "xpath"},
      {"CSS_SELECTOR", "csspath"},
      {"ID", "id_value"},
      {"NAME", "name"},
      {"CLASS_NAME", "class_name"},
      {"LINK_TEXT", "link_text"},
      {"ACCESSIBILITY_ID", "accessibility_id"},
  };
  auto it = kTypes.find(type);
  return it != kTypes.end() ? it->second : ToLower(type);
}

void WriteRaw(net::ResponseWriter& w, int status, std::string_view content_type,
              std::string_view body) {
  if (!content_type.empty()) w.Header().Set("Content-Type", std::string(content_type));
  w.WriteHeader(status);
  if (!body.empty()) (void)w.Write(body);
}

// ---- backup locators -------------------------------------------------------------------------

struct SavedLocator {
  std::string type, value;
  std::optional<JSON> host_elements, anchored_by;
  bool is_tmp_primary = false;
  std::string source;
};

void WriteSavedLocator(json::Writer& w, const SavedLocator& s) {
  w.BeginObject()
      .Member("healedLocatorType", RunnerLocatorType(s.type))
      .Member("healedLocatorValue", s.value);
  if (s.host_elements) w.Key("hostElements").Value(*s.host_elements);
  if (s.anchored_by) w.Key("anchoredBy").Value(*s.anchored_by);
  if (s.is_tmp_primary) w.Member("isTmpPrimary", true);
  if (!s.source.empty()) w.Member("source", s.source);
  w.EndObject();
}

std::optional<SavedLocator> FetchSavedLocator(const Frame& frame, const ::corvalt::Context& ctx,
                                              const subtree::Context& run, int64_t element_id,
                                              const std::string& app_type) {
  const auto& log = frame.Logger();
  if (!run.WebappClient) return std::nullopt;
  JSON body;
  auto resp = run.WebappClient->Get(
      ctx,
      webapp::SavedLocatorURL(run.WebappBaseURL, run.ApplicationVersionID, element_id, app_type),
      run.AuthToken, webapp::IntoJSON(body));
  if (!resp) {
    log.Debug("Saved locator fetch failed (non-fatal)", log::Int("elementId", element_id),
              CutErr(resp.error()));
    return std::nullopt;
  }
  if (!resp->IsSuccess()) return std::nullopt;
  SavedLocator s;
  auto parse = [&]() -> Status {
    auto f = FieldReader::Of(body, "savedLocatorWebappResponse");
    if (!f) return Fail(f.error());
    for (auto st : {f->Str("healedLocatorType", s.type), f->Str("healedLocatorValue", s.value),
                    f->Bool("isTmpPrimary", s.is_tmp_primary), f->Str("source", s.source)}) {
      if (!st) return st;
    }
    if (const auto* h = f->Any("hostElements")) s.host_elements = *h;
    if (const auto* a = f->Any("anchoredBy")) s.anchored_by = *a;
    return Ok();
  };
  if (auto st = parse(); !st) {
    log.Warn("Failed to parse saved locator response", log::Int("elementId", element_id),
             CutErr(st.error()));
    return std::nullopt;
  }
  if (s.value.empty()) return std::nullopt;
  return s;
}

// The backup body with "savedLocator" set, members in ascending order; the body as it came when
// it is no JSON object.
std::string MergeSavedLocator(const Frame& frame, const std::string& body, const SavedLocator& s) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) {
    frame.Logger().Warn("Failed to parse backup locators for saved locator merge",
                        log::String("error", v ? "not a JSON object" : v.error().Message()));
    return body;
  }
  (*v)["savedLocator"] = nullptr;  // takes its place among the sorted members
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : v->items()) {
    w.Key(key);
    if (key == "savedLocator") {
      WriteSavedLocator(w, s);
    } else {
      w.Value(value);
    }
  }
  w.EndObject();
  auto out = w.Finish();
  if (!out) {
    frame.Logger().Warn("Failed to parse backup locators for saved locator merge",
                        log::Err(out.error()));
    return body;
  }
  return std::move(*out);
}

}  // namespace

net::HandlerFunc BackupLocatorsHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    if (!httpx::RequireMethod(w, req, "GET")) return;
    auto element_id = ElementID(req.path, "/agent/backup-locators/");
    if (!element_id) {
      net::WriteError(w, "invalid elementId", 400);
      return;
    }
    const std::string app_type = req.QueryValue("appType").value_or("");
    const bool has_healed = req.QueryValue("hasHealedElement").value_or("") == "true";
    auto run = frame->RequireContext(req, w);
    if (!run) return;
    const auto& log = frame->Logger();
    if (run->Streamer) {
      log.Debug("Autoheal eligibility check requested", log::Int("elementId", *element_id),
                log::Int("applicationVersionId", run->ApplicationVersionID),
                log::String("appType", app_type));
    }
    CallDeadline deadline(frame->Opts().deadlines.locator);
    std::optional<SavedLocator> saved;
    std::jthread saved_task;
    if (has_healed && run->ApplicationVersionID > 0) {
      // Its own slot only; joined before the reply.
      saved_task = std::jthread(
          [&] { saved = FetchSavedLocator(*frame, deadline.ctx(), *run, *element_id, app_type); });
    }
    Result<webapp::Response> backup =
        run->WebappClient ? run->WebappClient->Get(deadline.ctx(),
                                                   webapp::BackupLocatorsURL(run->WebappBaseURL,
                                                                             *element_id, app_type),
                                                   run->AuthToken)
                          : Result<webapp::Response>(Failf("no web application client"));
    if (saved_task.joinable()) saved_task.join();

    if (!backup) {
      log.Error("Failed to fetch backup locators", log::Int("elementId", *element_id),
                CutErr(backup.error()));
      net::WriteError(w, "fetching backup locators: " + backup.error().Message(), 500);
      return;
    }
    if (!backup->IsSuccess()) {
      log.Error(
          "Failed to fetch backup locators", log::Int("elementId", *element_id),
          log::String("error", fmt::format("webapp returned status {}", backup->status_code)));
      WriteRaw(w, 502, "application/json", backup->body);
      return;
    }
    std::string body = saved ? MergeSavedLocator(*frame, backup->body, *saved) : backup->body;
    WriteRaw(w, 200, "application/json", body);
  };
}

net::HandlerFunc ScreenshotContextHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    if (!httpx::RequireMethod(w, req, "GET")) return;
    auto element_id = ElementID(req.path, "/agent/heal-screenshot-context/");
    if (!element_id) {
      net::WriteError(w, "invalid elementId", 400);
      return;
    }
    const std::string app_type = req.QueryValue("appType").value_or("");
    auto run = frame->RequireContext(req, w);
    if (!run) return;
    CallDeadline deadline(frame->Opts().deadlines.locator);
    AutoHealContext ahc;
    Result<webapp::Response> resp =
        run->WebappClient
            ? run->WebappClient->Get(
                  deadline.ctx(),
                  webapp::AutoHealContextURL(run->WebappBaseURL, *element_id,
                                             run->ApplicationVersionID, 0,
                                             run->ApplicationType == "Unified"),
                  run->AuthToken,
                  [&](std::string_view body) { return DecodeAutoHealContext(body, ahc); })
            : Result<webapp::Response>(Failf("no web application client"));
    if (resp && !resp->IsSuccess()) {
      resp = Failf("webapp returned status {}", resp->status_code);
    }
    JSON out = JSON::object();
    if (!resp) {
      frame->Logger().Warn("heal-screenshot-context: webapp fetch failed",
                           log::Int("elementId", *element_id), CutErr(resp.error()));
    } else {
      if (!ahc.page_screenshot.empty()) out["recorderPageScreenshot"] = ahc.page_screenshot;
      if (!ahc.element_screenshot.empty()) {
        out["recorderElementScreenshot"] = ahc.element_screenshot;
      }
      if (ahc.has_unified) {
        // The requesting platform is the one the runner names.
        if (auto other = BuildOtherPlatformContext(ahc, app_type)) {
          out["otherPlatformContext"] = std::move(*other);
        }
      }
    }
    json::Writer jw;
    jw.Value(out);
    auto text = jw.Finish();
    if (!text) {
      net::WriteError(w, "internal error", 500);
      return;
    }
    WriteRaw(w, 200, "application/json", *text);
  };
}

namespace {

struct LearnedLocatorRequest {
  std::optional<int64_t> element_id, test_step_id;
  std::string app_type, locator_type, locator_value, screenshot;
};

Result<LearnedLocatorRequest> DecodeLearned(const JSON& v) {
  auto f = FieldReader::Of(v, "learnedLocatorRequest");
  if (!f) return Fail(f.error());
  LearnedLocatorRequest r;
  for (auto st : {f->Int("elementId", r.element_id), f->Int("testStepId", r.test_step_id),
                  f->Str("appType", r.app_type), f->Str("locatorType", r.locator_type),
                  f->Str("locatorValue", r.locator_value), f->Str("screenshot", r.screenshot)}) {
    if (!st) return Fail(st.error());
  }
  return r;
}

// Run lookup and decode of a POST callback; nullptr when answered.
template <typename T, typename DecodeFn>
std::shared_ptr<subtree::Context> ResolvePost(const Frame& frame, net::Request& req,
                                              net::ResponseWriter& w, DecodeFn decode, T& out) {
  if (!httpx::RequireMethod(w, req, "POST")) return nullptr;
  JSON v;
  auto run = frame.ResolveAndDecode(req, w, v);
  if (!run) return nullptr;
  auto decoded = decode(v);
  if (!decoded) {
    net::WriteError(w, "invalid request JSON: " + decoded.error().Message(), 400);
    return nullptr;
  }
  out = std::move(*decoded);
  return run;
}

// When the web application reused an existing element for the learned one, the step result
// points at that element's field definitions.
void RepointReusedElement(const Frame& frame, subtree::StepResultAccessor& streamer,
                          int64_t step_id, std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return;
  auto reused = v->find("reused");
  if (reused == v->end() || !reused->is_boolean() || !reused->get<bool>()) return;
  auto defs = v->find("fieldDefinitionDetails");
  if (defs == v->end() || !defs->is_object() || defs->empty()) return;
  stepresult::RawMap raw;
  for (const auto& [key, value] : defs->items()) raw[key] = Marshal(value);
  streamer.SetReusedElementFieldDefs(step_id, std::move(raw));
  frame.Logger().Debug("Repointed step result to reused element", log::Int("testStepId", step_id));
}

}  // namespace

net::HandlerFunc LearnedLocatorHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    LearnedLocatorRequest r;
    auto run = ResolvePost(*frame, req, w, DecodeLearned, r);
    if (!run) return;
    if (!r.element_id || r.app_type.empty() || r.locator_value.empty()) {
      net::WriteError(w, "elementId, appType and locatorValue are required", 400);
      return;
    }
    const auto& log = frame->Logger();
    if (!run->WebappClient) {
      log.Debug("No webapp client; skipping learned-locator persist");
      w.WriteHeader(200);
      return;
    }
    JSON body = {{"elementId", *r.element_id},
                 {"appType", r.app_type},
                 {"locatorType", r.locator_type},
                 {"locatorValue", r.locator_value}};
    if (r.test_step_id) body["testStepId"] = *r.test_step_id;
    if (!r.screenshot.empty()) body["screenshot"] = r.screenshot;
    CallDeadline deadline(frame->Opts().deadlines.locator);
    JSON reply;
    auto resp =
        run->WebappClient->Post(deadline.ctx(), webapp::UpdateLearnedLocatorURL(run->WebappBaseURL),
                                run->AuthToken, Marshal(body), webapp::IntoJSON(reply));
    if (!resp) {
      log.Warn("Failed to persist learned locator (non-fatal)",
               log::Int("elementId", *r.element_id), log::String("appType", r.app_type),
               CutErr(resp.error()));
      w.WriteHeader(200);
      return;
    }
    if (r.test_step_id && run->Streamer && !resp->body.empty()) {
      RepointReusedElement(*frame, *run->Streamer, *r.test_step_id, resp->body);
    }
    WriteRaw(w, 200, "application/json", resp->body);
  };
}

net::HandlerFunc ReplaceElementHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    LearnedLocatorRequest r;
    auto run = ResolvePost(*frame, req, w, DecodeLearned, r);
    if (!run) return;
    if (!r.element_id || r.locator_value.empty()) {
      net::WriteError(w, "elementId and locatorValue are required", 400);
      return;
    }
    const auto& log = frame->Logger();
    if (run->WebappBaseURL.empty()) {
      log.Debug("No webapp base URL; skipping replace-element persist");
      w.WriteHeader(200);
      return;
    }
    CallDeadline deadline(frame->Opts().deadlines.locator);
    auto send = [&]() -> Result<std::string> {
      net::MultipartWriter body;
      body.AddField("applicationVersionId", std::to_string(run->ApplicationVersionID));
      body.AddField("elementId", std::to_string(*r.element_id));
      body.AddField("locatorType", r.locator_type);
      body.AddField("locatorValue", r.locator_value);
      body.AddField("learningMode", "VELARO");
      body.AddField("isInsideHosts", "false");
      if (r.test_step_id) body.AddField("testStepId", std::to_string(*r.test_step_id));
      if (!r.screenshot.empty()) {
        auto png = rpc::Base64Decode(r.screenshot);
        if (!png) return Fail(Error::Wrap(png.error(), "decoding screenshot base64"));
        body.AddFile("screenshot", "screenshot.png", std::move(*png));
      }
      const std::string type = body.ContentType();
      return frame->PostMultipart(deadline.ctx(), webapp::ReplaceElementURL(run->WebappBaseURL),
                                  run->AuthToken, type, body.Finish(), "replace-element");
    };
    auto reply = send();
    if (!reply) {
      log.Warn("Failed to persist learned locator via replace-element (non-fatal)",
               log::Int("elementId", *r.element_id), CutErr(reply.error()));
      w.WriteHeader(200);
      return;
    }
    log.Debug("Persisted learned locator via replace-element (field_definition)",
              log::Int("elementId", *r.element_id));
    WriteRaw(w, 200, "application/json", *reply);
  };
}

namespace {

struct FailedStepLocatorRequest {
  std::optional<int64_t> element_id, step_id;
  std::string app_type, page_source;
  std::optional<bool> is_agent_healed, is_learned_element;
  std::string healed_type, healed_value, host_chain_key;
};

Result<FailedStepLocatorRequest> DecodeFailedStep(const JSON& v) {
  auto f = FieldReader::Of(v, "failedStepLocatorRequest");
  if (!f) return Fail(f.error());
  FailedStepLocatorRequest r;
  bool agent_healed = false, learned = true;
  for (auto st :
       {f->Int("elementId", r.element_id), f->Int("stepId", r.step_id),
        f->Str("appType", r.app_type), f->Str("pageSource", r.page_source),
        f->Bool("isAgentHealed", agent_healed), f->Bool("isLearnedElement", learned),
        f->Str("healedLocatorType", r.healed_type), f->Str("healedLocatorValue", r.healed_value),
        f->Str("hostChainBundleStorageKey", r.host_chain_key)}) {
    if (!st) return Fail(st.error());
  }
  r.is_agent_healed = agent_healed;
  r.is_learned_element = learned;
  return r;
}

Result<std::vector<webapp::LocatorTierElementResult>> DecodeTiers(const JSON& v) {
  auto f = FieldReader::Of(v, "locatorTierRequest");
  if (!f) return Fail(f.error());
  auto list = f->Array("elements");
  if (!list) return Fail(list.error());
  std::vector<webapp::LocatorTierElementResult> out;
  if (*list == nullptr) return out;
  for (const auto& item : **list) {
    auto e = FieldReader::Of(item, "LocatorTierElementResult");
    if (!e) return Fail(e.error());
    webapp::LocatorTierElementResult r;
    for (auto st : {e->Int("elementId", r.element_id), e->Str("primaryStatus", r.primary_status),
                    e->Int("ruleId", r.rule_id)}) {
      if (!st) return Fail(st.error());
    }
    out.push_back(std::move(r));
  }
  return out;
}

struct StartedRequest {
  std::optional<int64_t> element_id, step_id;
  std::string locator_type, locator_value;
};

Result<StartedRequest> DecodeStarted(const JSON& v) {
  auto f = FieldReader::Of(v, "autohealStartedRequest");
  if (!f) return Fail(f.error());
  StartedRequest r;
  for (auto st : {f->Int("elementId", r.element_id), f->Int("stepId", r.step_id),
                  f->Str("originalLocatorType", r.locator_type),
                  f->Str("originalLocatorValue", r.locator_value)}) {
    if (!st) return Fail(st.error());
  }
  return r;
}

}  // namespace

net::HandlerFunc FailedStepLocatorTreeHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    FailedStepLocatorRequest r;
    auto run = ResolvePost(*frame, req, w, DecodeFailedStep, r);
    if (!run) return;
    if (!r.element_id || !r.step_id || r.page_source.empty()) {
      net::WriteError(w, "elementId, stepId and pageSource are required", 400);
      return;
    }
    const auto& log = frame->Logger();
    if (!run->WebappClient || !run->Streamer) {
      log.Debug("No webapp client / streamer; skipping failed-step locator tree upload");
      w.WriteHeader(200);
      return;
    }
    auto loc = run->Streamer->ResolveFailedStepLocatorContext(*r.step_id);
    if (!loc.found) {
      log.Debug("No running step result for failed-step locator tree; skipping",
                log::Int("stepId", *r.step_id));
      w.WriteHeader(200);
      return;
    }
    // Before anything is sent: the streamer then leaves out its own page source of the step.
    run->Streamer->MarkFailedStepLocatorFired(*r.step_id);
    webapp::FailedStepLocatorTreeRequest body;
    body.step_result_uuid = loc.step_result_uuid;
    body.run_id = loc.run_id;
    body.test_case_result_id = loc.test_case_result_id;
    body.page_source = r.page_source;
    body.is_learned_element = r.is_learned_element.value_or(true);
    body.element_id = r.element_id;
    body.app_type = r.app_type;
    body.is_agent_healed = r.is_agent_healed.value_or(false);
    body.healed_locator_type = r.healed_type;
    body.healed_locator_value = r.healed_value;
    body.host_chain_bundle_storage_key = r.host_chain_key;
    CallDeadline deadline(frame->Opts().deadlines.locator);
    auto st = run->WebappClient->PostFailedStepLocatorTree(deadline.ctx(), run->AuthToken, body);
    if (!st) {
      log.Warn("Failed to upload failed-step locator tree (non-fatal)",
               log::Int("elementId", *r.element_id), log::String("appType", r.app_type),
               CutErr(st.error()));
    } else {
      log.Debug("Uploaded failed-step locator tree + enqueued backup regeneration",
                log::Int("elementId", *r.element_id), log::String("uuid", loc.step_result_uuid),
                log::String("appType", r.app_type),
                log::Bool("isAgentHealed", body.is_agent_healed),
                log::Bool("isLearnedElement", body.is_learned_element),
                log::Bool("hasHostChainBundle", !r.host_chain_key.empty()));
    }
    w.WriteHeader(200);
  };
}

net::HandlerFunc LocatorTierResultsHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    std::vector<webapp::LocatorTierElementResult> elements;
    auto run = ResolvePost(*frame, req, w, DecodeTiers, elements);
    if (!run) return;
    if (elements.empty()) {
      w.WriteHeader(200);
      return;
    }
    const auto& log = frame->Logger();
    if (!run->WebappClient) {
      log.Debug("No webapp client; skipping locator-tier ledger upload");
      w.WriteHeader(200);
      return;
    }
    webapp::LocatorTierResultsRequest body;
    body.test_case_result_id = run->TestCaseResultID;
    body.elements = std::move(elements);
    CallDeadline deadline(frame->Opts().deadlines.locator);
    auto st = run->WebappClient->PostLocatorTierResults(deadline.ctx(), run->AuthToken, body);
    if (!st) {
      log.Warn("Failed to record locator-tier results (non-fatal)",
               log::Int("testCaseResultId", run->TestCaseResultID),
               log::Int("elementCount", static_cast<int64_t>(body.elements.size())),
               CutErr(st.error()));
    } else {
      log.Debug("Recorded locator-tier results",
                log::Int("testCaseResultId", run->TestCaseResultID),
                log::Int("elementCount", static_cast<int64_t>(body.elements.size())));
    }
    w.WriteHeader(200);
  };
}

net::HandlerFunc BackupExecutionResultsHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    if (!httpx::RequireMethod(w, req, "POST")) return;
    auto run = frame->RequireContext(req, w);
    if (!run) return;
    const auto& log = frame->Logger();
    auto body = req.body->ReadAll(frame->Opts().max_json_body);
    if (!body) {
      log.Warn("Failed to read backup execution-results body", CutErr(body.error()));
      if (!AnswerTooLarge(w, body.error(), "read body: ")) net::WriteError(w, "read body", 400);
      return;
    }
    // Sent as it came, without insignificant white space; a body that is no JSON cannot be.
    auto parsed = json::Parse(*body);
    Result<webapp::Response> resp =
        !parsed ? Result<webapp::Response>(Fail(parsed.error()))
        : !run->WebappClient
            ? Result<webapp::Response>(Failf("no web application client"))
            : [&] {
                CallDeadline deadline(frame->Opts().deadlines.locator);
                return run->WebappClient->Post(
                    deadline.ctx(), webapp::BackupLocatorsExecutionResultsURL(run->WebappBaseURL),
                    run->AuthToken, Marshal(*parsed));
              }();
    if (!resp) {
      log.Warn("Failed to post backup execution-results", CutErr(resp.error()));
      net::WriteError(w, "webapp unreachable", 502);
      return;
    }
    if (resp->IsSuccess()) {
      w.WriteHeader(200);
      return;
    }
    log.Warn("Webapp returned non-success for backup execution-results",
             log::Int("status", resp->status_code));
    WriteRaw(w, resp->status_code, "", resp->body);
  };
}

net::HandlerFunc AnalyticsPresignedURLsHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    if (!httpx::RequireMethod(w, req, "GET")) return;
    auto run = frame->RequireContext(req, w);
    if (!run) return;
    const auto& log = frame->Logger();
    const std::string url = webapp::AnalyticsPresignedURLsURL(run->WebappBaseURL);
    // Absent until a non-empty body decodes: an empty reply stays a null map.
    std::optional<std::map<std::string, std::string>> urls;
    auto decode = [&](std::string_view body) -> Status {
      auto v = json::Parse(body);
      if (!v) return Fail(v.error());
      if (v->is_null()) return Ok();
      if (!v->is_object()) {
        return Failf("json: cannot unmarshal {} into Go value of type map[string]string",
                     json::TypeName(*v));
      }
      std::map<std::string, std::string> m;
      for (const auto& [key, value] : v->items()) {
        if (value.is_null()) {
          m[key] = "";
        } else if (value.is_string()) {
          m[key] = value.get<std::string>();
        } else {
          return Failf("json: cannot unmarshal {} into Go value of type string",
                       json::TypeName(value));
        }
      }
      urls = std::move(m);
      return Ok();
    };
    CallDeadline deadline(frame->Opts().deadlines.locator);
    Result<webapp::Response> resp =
        run->WebappClient ? run->WebappClient->Get(deadline.ctx(), url, run->AuthToken, decode)
                          : Result<webapp::Response>(Failf("no web application client"));
    if (!resp) {
      log.Warn("Failed to fetch analytics presigned URLs", log::String("webappUrl", url),
               CutErr(resp.error()));
      net::WriteError(w, "webapp unreachable", 502);
      return;
    }
    if (!resp->IsSuccess()) {
      log.Warn("Webapp returned non-success for analytics presigned URLs",
               log::String("webappUrl", url), log::Int("status", resp->status_code));
      WriteRaw(w, resp->status_code, "", resp->body);
      return;
    }
    // Table names only: the addresses carry their signatures.
    std::vector<std::string> tables;
    if (urls) {
      for (const auto& [table, presigned] : *urls) {
        log.Info("Analytics presigned URL", log::String("table", table));
        tables.push_back(table);
      }
    }
    if (tables.empty()) {
      log.Warn(
          "Webapp returned empty presigned URL map — analytics provider likely not configured");
    } else {
      log.Info("Analytics presigned URL map fetched", log::String("webappUrl", url),
               log::Int("tableCount", static_cast<int64_t>(tables.size())),
               log::Strings("tables", tables));
    }
    json::Writer jw;
    if (urls) {
      jw.BeginObject();
      for (const auto& [table, presigned] : *urls) jw.Member(table, presigned);
      jw.EndObject();
    } else {
      jw.Null();
    }
    auto text = jw.Finish();
    if (!text) {
      log.Error("Failed to marshal analytics presigned URLs", log::Err(text.error()));
      net::WriteError(w, "marshal error", 500);
      return;
    }
    WriteRaw(w, 200, "application/json", *text);
  };
}

net::HandlerFunc StartedHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    StartedRequest r;
    auto run = ResolvePost(*frame, req, w, DecodeStarted, r);
    if (!run) return;
    std::string uuid;
    int64_t result_id = 0;
    if (r.step_id && r.element_id && run->Streamer) {
      run->Streamer->PushAutoHealPending(*r.step_id, *r.element_id, r.locator_type,
                                         r.locator_value);
      auto loc = run->Streamer->ResolveFailedStepLocatorContext(*r.step_id);
      if (loc.found) {
        uuid = loc.step_result_uuid;
        result_id = loc.test_case_result_id;
      }
    } else {
      frame->Logger().Debug(
          "autoheal-started: missing stepId/elementId or no streamer; skipping pre-heal push");
    }
    httpx::WriteJSON(w, 200, [&](json::Writer& jw) {
      jw.BeginObject();
      if (!uuid.empty()) jw.Member("stepResultUuid", uuid);
      if (result_id != 0) jw.Member("testCaseResultId", result_id);
      jw.EndObject();
    });
  };
}

}  // namespace corvalt::agent::autoheal
