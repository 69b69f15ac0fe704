// Healing by computer use ("/agent/computer-use-heal") and the locator chain that reproduces a
// computer-use action ("/agent/computer-use-chain").
#include <fmt/format.h>

#include "corvalt-agent/internal/autoheal/autoheal.h"
#include "corvalt-agent/internal/httpx/httpx.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"

namespace corvalt::agent::autoheal {

namespace {

using JSON = nlohmann::json;

constexpr int kRecentStepsShown = 25;

struct CUHealData {
  int64_t display_width = 0;
  int64_t display_height = 0;
  std::string intent, mode, page_url;
  std::optional<int64_t> element_id, step_id;
  JSON previous_attempts = JSON::array();
  std::string recorded_name, recorded_locator_type, recorded_locator_value, recorded_tag,
      recorded_text;
  std::map<std::string, std::string> recorded_attributes;
  std::string cropped_url;
};

Result<CUHealData> DecodeCUHealData(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  auto f = FieldReader::Of(*v, "cuHealData");
  if (!f) return Fail(f.error());
  CUHealData d;
  for (auto st :
       {f->Int("displayWidthPx", d.display_width), f->Int("displayHeightPx", d.display_height),
        f->Str("testStepIntent", d.intent), f->Str("mode", d.mode), f->Str("pageUrl", d.page_url),
        f->Int("elementId", d.element_id), f->Int("stepId", d.step_id),
        f->Str("recordedElementName", d.recorded_name),
        f->Str("recordedLocatorType", d.recorded_locator_type),
        f->Str("recordedLocatorValue", d.recorded_locator_value),
        f->Str("recordedElementTag", d.recorded_tag),
        f->Str("recordedElementText", d.recorded_text),
        f->Str("croppedElementScreenshotUrl", d.cropped_url)}) {
    if (!st) return Fail(st.error());
  }
  auto attempts = f->Array("previousAttempts");
  if (!attempts) return Fail(attempts.error());
  if (*attempts != nullptr) {
    for (const auto& a : **attempts) {
      if (!a.is_object() && !a.is_null()) {
        return Failf(
            "json: cannot unmarshal {} into Go struct field cuHealData.previousAttempts "
            "of type map[string]interface {{}}",
            json::TypeName(a));
      }
      d.previous_attempts.push_back(a);
    }
  }
  auto attrs = f->Object("recordedElementAttributes");
  if (!attrs) return Fail(attrs.error());
  if (*attrs != nullptr) {
    for (const auto& [k, val] : (*attrs)->items()) {
      if (val.is_null()) {
        d.recorded_attributes[k] = "";
        continue;
      }
      if (!val.is_string()) {
        return Failf(
            "json: cannot unmarshal {} into Go struct field "
            "cuHealData.recordedElementAttributes of type string",
            json::TypeName(val));
      }
      d.recorded_attributes[k] = val.get<std::string>();
    }
  }
  return d;
}

void SetIfNotEmpty(JSON& ctx, const char* key, const std::string& value) {
  if (!value.empty()) ctx[key] = value;
}

JSON AttributesJSON(const std::map<std::string, std::string>& attrs) {
  JSON out = JSON::object();
  for (const auto& [k, v] : attrs) out[k] = v;
  return out;
}

void ApplyRecordedTargetFacts(const subtree::Context& run, const CUHealData& d, JSON& ctx) {
  if (!run.Streamer || !d.step_id) return;
  auto entity = run.Streamer->LookupStepEntity(*d.step_id, "");
  if (!entity) return;
  auto t = RecordedTargetFromUIIdentifiers(entity->ui_identifiers_map);
  if (!t) return;
  SetIfNotEmpty(ctx, "recordedElementName", t->name);
  SetIfNotEmpty(ctx, "recordedLocatorType", t->locator_type);
  SetIfNotEmpty(ctx, "recordedLocatorValue", t->locator_value);
  SetIfNotEmpty(ctx, "recordedElementTag", t->tag);
  SetIfNotEmpty(ctx, "recordedElementText", t->text);
  if (!t->attributes.empty()) ctx["recordedElementAttributes"] = AttributesJSON(t->attributes);
}

void ApplyRecordedScreenshots(const Frame& frame, const ::corvalt::Context& deadline,
                              const subtree::Context& run, const CUHealData& d, JSON& ctx) {
  if (!d.element_id || !run.WebappClient) return;
  std::string page, cropped;
  auto resp = run.WebappClient->Get(
      deadline, webapp::ElementScreenshotsURL(run.WebappBaseURL, *d.element_id), run.AuthToken,
      [&](std::string_view body) -> Status {
        auto v = json::Parse(body);
        if (!v) return Fail(v.error());
        auto f = FieldReader::Of(*v, "elementScreenshotResponse");
        if (!f) return Fail(f.error());
        if (auto st = f->Str("elementScreenshotPresignedUrl", page); !st) return st;
        return f->Str("croppedElementScreenshotPresignedUrl", cropped);
      });
  if (!resp) {
    frame.Logger().Debug("Recorder screenshot fetch failed (non-fatal)", CutErr(resp.error()));
    return;
  }
  SetIfNotEmpty(ctx, "recordedPageScreenshotUrl", page);
  SetIfNotEmpty(ctx, "croppedElementScreenshotUrl", cropped);
}

// Go's %q of a text: quoted, with backslash escapes for quotes, backslashes and control bytes.
std::string GoQuote(std::string_view s) { return Quote(s); }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

void LogRecordedTarget(const Frame& frame, const JSON& ctx) {
  auto text = [&](const char* key) { return TextMember(&ctx, key); };
  std::string attrs = "map[";
  if (auto it = ctx.find("recordedElementAttributes"); it != ctx.end() && it->is_object()) {
    bool first = true;
    for (const auto& [k, v] : it->items()) {
      if (!first) attrs += " ";
      first = false;
      attrs += k + ":" + PlainText(v);
    }
  }
  attrs += "]";
  frame.Logger().Debug(
      fmt::format("[CU] recorded target name={} locator={}:{} tag={} text.len={} attrs={} crop={}",
                  GoQuote(text("recordedElementName")), text("recordedLocatorType"),
                  GoQuote(text("recordedLocatorValue")), text("recordedElementTag"),
                  RuneCount(text("recordedElementText")), attrs,
                  ctx.contains("croppedElementScreenshotUrl") ? "true" : "false"));
}

JSON BuildComputerUseContext(const Frame& frame, const ::corvalt::Context& deadline,
                             const subtree::Context& run, const CUHealData& d) {
  const std::string mode = d.mode.empty() ? "AUTOHEAL" : d.mode;
  JSON ctx = {{"displayWidthPx", d.display_width},
              {"displayHeightPx", d.display_height},
              {"testStepIntent", d.intent},
              {"mode", mode},
              {"applicationType", EffectiveAppType(run)},
              {"pageUrl", d.page_url},
              {"testCaseRunId", run.TestCaseResultID},
              {"executionRunId", run.EnvRunID}};
  if (!d.previous_attempts.empty()) ctx["previousAttempts"] = d.previous_attempts;
  if (run.Streamer) {
    auto steps = run.Streamer->GetCompletedStepActions(kRecentStepsShown);
    if (!steps.empty()) ctx["previousSteps"] = steps;
  }
  if (mode == "AUTOHEAL") {
    ApplyRecordedTargetFacts(run, d, ctx);
    ApplyRecordedScreenshots(frame, deadline, run, d, ctx);
  }
  SetIfNotEmpty(ctx, "recordedElementName", d.recorded_name);
  SetIfNotEmpty(ctx, "recordedLocatorType", d.recorded_locator_type);
  SetIfNotEmpty(ctx, "recordedLocatorValue", d.recorded_locator_value);
  SetIfNotEmpty(ctx, "recordedElementTag", d.recorded_tag);
  SetIfNotEmpty(ctx, "recordedElementText", d.recorded_text);
  SetIfNotEmpty(ctx, "croppedElementScreenshotUrl", d.cropped_url);
  if (!d.recorded_attributes.empty()) {
    ctx["recordedElementAttributes"] = AttributesJSON(d.recorded_attributes);
  }
  LogRecordedTarget(frame, ctx);
  return ctx;
}

Result<JSON> CallComputerUseGenerate(const Frame& frame, const ::corvalt::Context& deadline,
                                     const subtree::Context& run, const CUHealData& d,
                                     const net::FormFile* screenshot) {
  JSON body = {{"action", "computer-use-heal"},
               {"context", BuildComputerUseContext(frame, deadline, run, d)}};
  auto reply = frame.PostGenerationMultipart(deadline, run,
                                             webapp::AgenticTestGenerateURL(run.WebappBaseURL),
                                             "agentic-test generate", body, screenshot);
  if (!reply) return Fail(reply.error());
  auto v = json::Parse(*reply);
  if (v && !v->is_object()) {
    v = Failf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
              json::TypeName(*v));
  }
  if (!v) return Failf("parsing agentic-test response: {} (body: {})", v.error().Message(), *reply);
  JSON decision = *v;
  if (auto out = v->find("output"); out != v->end() && out->is_object()) {
    decision = *out;
    if (!decision.contains("error") && v->contains("error")) decision["error"] = (*v)["error"];
  }
  std::string action;
  if (auto a = decision.find("action"); a != decision.end()) action = PlainText(*a);
  auto coord = decision.find("coordinate");
  frame.Logger().Debug("Computer-use heal decision", log::String("action", action),
                       log::Bool("hasCoordinate", coord != decision.end() && !coord->is_null()));
  return decision;
}

}  // namespace

net::HandlerFunc ComputerUseHealHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    auto hr = frame->ParseHealMultipart(req, w);
    if (!hr) return;
    auto d = DecodeCUHealData(hr->data);
    if (!d) {
      net::WriteError(w, "invalid data JSON: " + d.error().Message(), 400);
      return;
    }
    frame->Logger().Debug(
        "Computer-use heal request received", log::String("worktreePath", hr->worktree_path),
        log::String("intent", d->intent), log::Int("displayWidthPx", d->display_width),
        log::Int("displayHeightPx", d->display_height),
        log::Int("priorAttempts", static_cast<int64_t>(d->previous_attempts.size())));
    CallDeadline deadline(frame->Opts().deadlines.computer_use_heal);
    auto decision =
        CallComputerUseGenerate(*frame, deadline.ctx(), *hr->context, *d, hr->Screenshot());
    if (!decision) {
      frame->Logger().Error("Computer-use heal failed", CutErr(decision.error()));
      net::WriteError(w, "computer-use heal error: " + decision.error().Message(), 500);
      return;
    }
    WriteJSONValue(w, 200, *decision);
  };
}

net::HandlerFunc ComputerUseChainHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    if (!httpx::RequireMethod(w, req, "POST")) return;
    JSON body;
    auto run = frame->ResolveAndDecode(req, w, body);
    if (!run) return;
    if (!body.is_object()) {
      net::WriteError(
          w,
          fmt::format("invalid request JSON: json: cannot unmarshal {} into Go value of type "
                      "map[string]interface {{}}",
                      json::TypeName(body)),
          400);
      return;
    }
    body["applicationType"] = EffectiveAppType(*run);
    CallDeadline deadline(frame->Opts().deadlines.computer_use_chain);
    JSON reply;  // stays null for an empty reply body
    Result<webapp::Response> resp = Failf("web application client not available");
    if (run->WebappClient) {
      resp = run->WebappClient->Post(
          deadline.ctx(), webapp::CodenavGenerateLocatorsURL(run->WebappBaseURL), run->AuthToken,
          Marshal(body), [&](std::string_view b) { return DecodeKeyMap(b, reply); });
    }
    if (!resp) {
      frame->Logger().Debug("Codenav generate-locators call failed (non-fatal)",
                            CutErr(resp.error()));
      net::WriteError(w, "codenav generate-locators error: " + resp.error().Message(), 502);
      return;
    }
    if (!resp->IsSuccess()) {
      frame->Logger().Debug("Codenav generate-locators returned non-2xx",
                            log::Int("status", resp->status_code));
      net::WriteError(w, fmt::format("codenav generate-locators status {}", resp->status_code),
                      502);
      return;
    }
    WriteJSONValue(w, 200, reply);
  };
}

}  // namespace corvalt::agent::autoheal
