// Locator healing by generative AI ("/agent/gen-ai-heal") and the generic agentic generation
// route ("/agent/agentic-test-generate").
#include <charconv>

#include <fmt/format.h>

#include "corvalt-agent/internal/autoheal/autoheal.h"
#include "corvalt-agent/internal/autoheal/healcontext.h"
#include "corvalt-agent/internal/httpx/httpx.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"
#include "foundation/json/number.h"

namespace corvalt::agent::autoheal {

namespace {

using JSON = nlohmann::json;

constexpr int kRecentSteps = 25;

struct GenAIHealData {
  std::string element_description;
  std::optional<int64_t> element_id;
  std::optional<int64_t> step_id;
  std::string step_action;
  std::string original_locator_type;
  std::string original_locator_value;
  std::string page_source;
  bool is_placeholder = false;
};

Result<GenAIHealData> DecodeGenAIHealData(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  auto f = FieldReader::Of(*v, "genAIHealData");
  if (!f) return Fail(f.error());
  GenAIHealData d;
  for (auto st :
       {f->Str("elementDescription", d.element_description), f->Int("elementId", d.element_id),
        f->Int("stepId", d.step_id), f->Str("stepAction", d.step_action),
        f->Str("originalLocatorType", d.original_locator_type),
        f->Str("originalLocatorValue", d.original_locator_value),
        f->Str("pageSource", d.page_source), f->Bool("isPlaceholder", d.is_placeholder)}) {
    if (!st) return Fail(st.error());
  }
  return d;
}

// ---- replies of the web application -------------------------------------------------------

struct HealLocator {
  std::string type, value, source, code_nav_quality, locator_strategy;
};

struct ConfidenceData {
  int64_t score = 0;
  std::string explanation;
};

Result<HealLocator> DecodeHealLocator(const JSON& v) {
  auto f = FieldReader::Of(v, "healLocator");
  if (!f) return Fail(f.error());
  HealLocator l;
  for (auto st : {f->Str("type", l.type), f->Str("value", l.value), f->Str("source", l.source),
                  f->Str("codeNavQuality", l.code_nav_quality),
                  f->Str("locatorStrategy", l.locator_strategy)}) {
    if (!st) return Fail(st.error());
  }
  return l;
}

Result<std::optional<ConfidenceData>> DecodeConfidence(const FieldReader& parent) {
  auto obj = parent.Object("confidenceData");
  if (!obj) return Fail(obj.error());
  if (*obj == nullptr) return std::optional<ConfidenceData>();
  auto f = FieldReader::Of(**obj, "confidenceData");
  if (!f) return Fail(f.error());
  ConfidenceData c;
  if (auto st = f->Int("confidenceScore", c.score); !st) return Fail(st.error());
  if (auto st = f->Str("explanation", c.explanation); !st) return Fail(st.error());
  return std::optional<ConfidenceData>(c);
}

struct GenAIHealResponse {
  std::string locator_type, locator_value;
  std::optional<double> confidence;
  std::string outcome;
  std::vector<HealLocator> backups;
};

Status DecodeAgenticReply(std::string_view body, GenAIHealResponse& out) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  auto f = FieldReader::Of(*v, "agenticHealResponse");
  if (!f) return Fail(f.error());
  for (auto st : {f->Str("locatorValue", out.locator_value),
                  f->Str("locatorType", out.locator_type), f->Str("outcome", out.outcome)}) {
    if (!st) return Fail(st.error());
  }
  auto conf = DecodeConfidence(*f);
  if (!conf) return Fail(conf.error());
  std::optional<ConfidenceData> confidence = *conf;
  auto output = f->Object("output");
  if (!output) return Fail(output.error());
  if (*output != nullptr) {
    auto o = FieldReader::Of(**output, "healOutput");
    if (!o) return Fail(o.error());
    std::string outcome, response;
    if (auto st = o->Str("outcome", outcome); !st) return Fail(st.error());
    if (auto st = o->Str("response", response); !st) return Fail(st.error());
    auto primary = o->Object("primaryLocator");
    if (!primary) return Fail(primary.error());
    if (*primary != nullptr) {
      auto l = DecodeHealLocator(**primary);
      if (!l) return Fail(l.error());
      if (!l->value.empty()) {
        out.locator_type = l->type;
        out.locator_value = l->value;
      }
    }
    auto backups = o->Array("backups");
    if (!backups) return Fail(backups.error());
    if (*backups != nullptr) {
      for (const auto& b : **backups) {
        auto l = DecodeHealLocator(b);
        if (!l) return Fail(l.error());
        if (!l->value.empty()) out.backups.push_back(std::move(*l));
      }
    }
    auto oconf = DecodeConfidence(*o);
    if (!oconf) return Fail(oconf.error());
    if (*oconf) confidence = *oconf;
    if (!outcome.empty()) out.outcome = outcome;
  }
  if (confidence && confidence->score > 0) out.confidence = static_cast<double>(confidence->score);
  return Ok();
}

Result<GenAIHealResponse> ToGenAIHealResponse(std::string_view body, std::string_view label) {
  GenAIHealResponse r;
  if (auto st = DecodeAgenticReply(body, r); !st) {
    return Failf("parsing {} response: {} (body: {})", label, st.error().Message(), body);
  }
  if (r.locator_value.empty() && r.outcome.empty()) {
    return Failf("{} returned empty locator (body: {})", label, body);
  }
  r.locator_type = ToLower(r.locator_type);
  return r;
}

void WriteGenAIHealResponse(json::Writer& w, const GenAIHealResponse& r) {
  w.BeginObject();
  w.Member("locatorType", r.locator_type).Member("locatorValue", r.locator_value);
  w.Key("confidence");
  if (r.confidence) {
    w.Float(*r.confidence);
  } else {
    w.Null();
  }
  if (!r.outcome.empty()) w.Member("outcome", r.outcome);
  if (!r.backups.empty()) {
    w.Key("backups").BeginArray();
    for (const auto& b : r.backups) {
      w.BeginObject().Member("type", b.type).Member("value", b.value);
      if (!b.source.empty()) w.Member("source", b.source);
      if (!b.code_nav_quality.empty()) w.Member("codeNavQuality", b.code_nav_quality);
      if (!b.locator_strategy.empty()) w.Member("locatorStrategy", b.locator_strategy);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

// ---- auto-heal context ----

Status DecodeAutoHealContext(std::string_view body, AutoHealContext& out) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  auto f = FieldReader::Of(*v, "autoHealContextResponse");
  if (!f) return Fail(f.error());
  auto shots = f->Object("recorderScreenshots");
  if (!shots) return Fail(shots.error());
  if (*shots != nullptr) {
    auto s = FieldReader::Of(**shots, "elementScreenshotResponse");
    if (!s) return Fail(s.error());
    if (auto st = s->Str("elementScreenshotPresignedUrl", out.page_screenshot); !st) return st;
    if (auto st = s->Str("croppedElementScreenshotPresignedUrl", out.element_screenshot); !st) {
      return st;
    }
  }
  auto prev = f->Array("previousHealContext");
  if (!prev) return Fail(prev.error());
  if (*prev != nullptr) {
    for (const auto& p : **prev) {
      auto pf = FieldReader::Of(p, "aiHealElementContext");
      if (!pf) return Fail(pf.error());
      std::string key, value, reasoning, result;
      for (auto st : {pf->Str("key", key), pf->Str("locatorValue", value),
                      pf->Str("reasoning", reasoning), pf->Str("result", result)}) {
        if (!st) return st;
      }
      out.previous.push_back(
          {{"key", key}, {"locatorValue", value}, {"reasoning", reasoning}, {"result", result}});
    }
  }
  auto unified = f->Object("unifiedElementContext");
  if (!unified) return Fail(unified.error());
  if (*unified != nullptr) {
    out.has_unified = true;
    auto u = FieldReader::Of(**unified, "unifiedElementContextResponse");
    if (!u) return Fail(u.error());
    auto locs = u->Array("primaryLocators");
    if (!locs) return Fail(locs.error());
    if (*locs != nullptr) {
      for (const auto& l : **locs) {
        auto lf = FieldReader::Of(l, "primaryLocator");
        if (!lf) return Fail(lf.error());
        AutoHealContext::Locator loc;
        for (auto st : {lf->Str("appType", loc.app_type), lf->Str("locatorType", loc.locator_type),
                        lf->Str("value", loc.value)}) {
          if (!st) return st;
        }
        out.primary_locators.push_back(std::move(loc));
      }
    }
    auto ss = u->Array("screenshots");
    if (!ss) return Fail(ss.error());
    if (*ss != nullptr) {
      for (const auto& s : **ss) {
        auto sf = FieldReader::Of(s, "screenshot");
        if (!sf) return Fail(sf.error());
        AutoHealContext::Screenshot shot;
        for (auto st :
             {sf->Str("appType", shot.app_type), sf->Str("pageScreenshotUrl", shot.page_url),
              sf->Str("elementScreenshotUrl", shot.element_url)}) {
          if (!st) return st;
        }
        out.screenshots.push_back(std::move(shot));
      }
    }
  }
  return Ok();
}

std::optional<JSON> BuildOtherPlatformContext(const AutoHealContext& ahc, const std::string& own) {
  std::string other;
  if (own == "IOSNative") other = "AndroidNative";
  if (own == "AndroidNative") other = "IOSNative";
  if (other.empty()) return std::nullopt;
  JSON out = {{"appType", other}};
  JSON locators = JSON::array();
  for (const auto& l : ahc.primary_locators) {
    if (l.app_type != other) continue;
    locators.push_back(
        {{"appType", l.app_type}, {"locatorType", l.locator_type}, {"value", l.value}});
  }
  bool any = false;
  if (!locators.empty()) {
    out["locators"] = std::move(locators);
    any = true;
  }
  bool own_has_shot = false;
  for (const auto& s : ahc.screenshots) {
    if (s.app_type == own && (!s.page_url.empty() || !s.element_url.empty())) own_has_shot = true;
  }
  if (!own_has_shot) {
    for (const auto& s : ahc.screenshots) {
      if (s.app_type != other) continue;
      if (!s.page_url.empty()) {
        out["pageScreenshot"] = s.page_url;
        any = true;
      }
      if (!s.element_url.empty()) {
        out["elementScreenshot"] = s.element_url;
        any = true;
      }
    }
  }
  if (!any) return std::nullopt;
  return out;
}

namespace {

// ---- context enrichment --------------------------------------------------------------------

std::string ConvertToHtml(const JSON& el) {
  std::string tag = TextMember(&el, "tag");
  if (tag.empty()) tag = "div";
  tag = ToLower(tag);
  std::string out = "<" + tag;
  auto attrs = el.find("attribute");
  if (attrs != el.end() && attrs->is_object()) {
    for (const auto& [name, value] : attrs->items()) {
      out += fmt::format(" {}=\"{}\"", name, PlainText(value));
    }
  }
  out += ">";
  out += TextMember(&el, "textContent");
  out += "</" + tag + ">";
  return out;
}

struct ElementContext {
  std::string definition;
  std::string parent_lines;
  int64_t application_version_id = 0;
};

ElementContext ReadElementContext(const stepresult::RawMap& map, const log::Logger& log) {
  ElementContext ec;
  for (const auto& [key, raw] : map) {
    auto e = DecodeUIIdentifierEntry(raw);
    if (!e) continue;
    if (ec.definition.empty()) ec.definition = TextMember(&e->entry, "definition");
    if (e->entity == nullptr) continue;
    // The recorder may keep the id as a double; a fraction or a value past int64 is nobody's
    // version id.
    auto ver = json::ReadIntMember(*e->entity, "applicationVersionId", {.whole_floats = true});
    if (!ver) {
      log.Warn("ignoring element's application version id", log::Err(ver.error()));
    } else if (*ver && **ver > 0) {
      ec.application_version_id = **ver;
    }
    auto cur = e->entity->find("currentElement");
    if (cur == e->entity->end() || !cur->is_object()) continue;
    auto parents = cur->find("parents");
    if (parents == cur->end() || !parents->is_array() || parents->empty()) continue;
    std::string lines;
    int position = 0;
    for (const auto& p : *parents) {
      ++position;
      if (!p.is_object()) continue;
      lines += fmt::format("Parent #{} {}\n", position, ConvertToHtml(p));
    }
    if (!lines.empty()) ec.parent_lines = std::move(lines);
  }
  return ec;
}

std::string NumberedSteps(const std::vector<std::string>& actions) {
  std::string out;
  for (size_t i = 0; i < actions.size(); ++i) out += fmt::format("#{} {}\n", i + 1, actions[i]);
  return out;
}

bool IsNonEmptyText(const JSON& ctx, std::string_view key) {
  auto it = ctx.find(key);
  return it != ctx.end() && it->is_string() && !it->get<std::string>().empty();
}

JSON EnrichContext(const Frame& frame, const ::corvalt::Context& deadline,
                   const subtree::Context& run, const GenAIHealData& d) {
  const auto& log = frame.Logger();
  JSON ctx = JSON::object();
  ctx["pageSource"] = d.page_source;
  ctx["applicationType"] = EffectiveAppType(run);
  if (d.element_id) ctx["elementId"] = *d.element_id;
  if (!d.element_description.empty()) {
    ctx["failedElement"] = d.element_description;
    ctx["failedElementName"] = d.element_description;
  }
  int64_t version_id = 0;
  if (run.Streamer && d.step_id) {
    auto entity = run.Streamer->LookupStepEntity(*d.step_id, "");
    if (entity) {
      if (!entity->action.empty()) ctx["failedStepContext"] = entity->action;
      if (d.element_id && !entity->ui_identifiers_map.empty()) {
        auto ec = ReadElementContext(entity->ui_identifiers_map, log);
        if (!ec.definition.empty()) ctx["failedElement"] = ec.definition;
        if (!ec.parent_lines.empty()) ctx["parentHtmlContext"] = ec.parent_lines;
        version_id = ec.application_version_id;
      }
    } else {
      log.Debug("Step entity not found for enrichment", log::Int("stepId", *d.step_id));
    }
    ctx["testSteps"] = NumberedSteps(run.Streamer->GetCompletedStepActions(kRecentSteps));
  } else {
    ctx["testSteps"] = "";
    ctx["failedStepContext"] = "";
  }
  if (!IsNonEmptyText(ctx, "failedStepContext")) ctx["failedStepContext"] = d.step_action;
  auto fe = ctx.find("failedElement");
  if (fe != ctx.end() && fe->is_string() && fe->get<std::string>() == d.element_description &&
      !d.original_locator_type.empty()) {
    ctx["failedElement"] = d.original_locator_type + "=" + d.original_locator_value;
  }
  if (!ctx.contains("parentHtmlContext")) ctx["parentHtmlContext"] = "";

  if (d.element_id && run.WebappClient) {
    const std::string url =
        webapp::AutoHealContextURL(run.WebappBaseURL, *d.element_id, version_id,
                                   d.step_id.value_or(0), run.ApplicationType == "Unified");
    AutoHealContext ahc;
    auto resp = run.WebappClient->Get(deadline, url, run.AuthToken, [&](std::string_view body) {
      return DecodeAutoHealContext(body, ahc);
    });
    if (!resp) {
      log.Debug("Failed to fetch autoheal context (non-fatal)", CutErr(resp.error()));
    } else {
      if (!ahc.page_screenshot.empty()) ctx["recorderPageScreenshot"] = ahc.page_screenshot;
      if (!ahc.element_screenshot.empty())
        ctx["recorderElementScreenshot"] = ahc.element_screenshot;
      if (!ahc.previous.empty()) ctx["previousHealContext"] = ahc.previous;
      if (run.ApplicationType == "Unified" && ahc.has_unified) {
        if (auto other = BuildOtherPlatformContext(ahc, EffectiveAppType(run))) {
          ctx["other_platform_context"] = std::move(*other);
        }
      }
    }
  }
  return ctx;
}

Result<GenAIHealResponse> CallAgenticTestGenerate(const Frame& frame,
                                                  const ::corvalt::Context& deadline,
                                                  const subtree::Context& run,
                                                  const GenAIHealData& d,
                                                  const net::FormFile* screenshot) {
  JSON ctx = EnrichContext(frame, deadline, run, d);
  ctx["testCaseRunId"] = run.TestCaseResultID;
  ctx["executionRunId"] = run.EnvRunID;
  if (d.step_id) {
    ctx["failedStepId"] = *d.step_id;
    if (run.Streamer) {
      auto loc = run.Streamer->ResolveFailedStepLocatorContext(*d.step_id);
      if (loc.found && !loc.step_result_uuid.empty()) ctx["stepResultUuid"] = loc.step_result_uuid;
    }
  }
  std::string action = "auto-heal-by-context";
  if (d.is_placeholder) {
    action = "velaro-learn-test-step";
    ctx["stepAction"] = IsNonEmptyText(ctx, "failedStepContext")
                            ? ctx["failedStepContext"].get<std::string>()
                            : d.step_action;
    if (!d.element_description.empty()) {
      ctx["elementName"] = d.element_description;
    } else if (auto fe = ctx.find("failedElement"); fe != ctx.end() && fe->is_string()) {
      ctx["elementName"] = fe->get<std::string>();
    }
  }
  JSON body = {{"action", action}, {"context", std::move(ctx)}};
  const std::string url = webapp::AgenticTestGenerateURL(run.WebappBaseURL);
  constexpr std::string_view kLabel = "agentic-test generate";
  frame.Logger().Debug("Gen-AI heal request IDs for Portkey metadata",
                       log::String("target", kLabel), log::String("appType", run.ApplicationType),
                       log::String("resolvedAppType", EffectiveAppType(run)),
                       log::Int("testCaseRunId", run.TestCaseResultID),
                       log::Int("executionRunId", run.EnvRunID));
  auto reply = frame.PostGenerationMultipart(deadline, run, url, kLabel, body, screenshot);
  if (!reply) return Fail(reply.error());
  return ToGenAIHealResponse(*reply, kLabel);
}

// A failed-step id the runner put in the context: a positive number (its integer part) or
// decimal text of a positive integer; 0 otherwise.
int64_t FailedStepID(const JSON& ctx) {
  auto it = ctx.find("failedStepId");
  if (it == ctx.end()) return 0;
  if (it->is_number_integer()) return json::ReadInt(*it, {.min = 0}).value_or(0);
  if (it->is_number_float()) {
    double f = it->get<double>();
    if (!(f >= 1) || f >= 9.2e18) return 0;
    return static_cast<int64_t>(f);
  }
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    std::string_view sv = s;
    if (sv.starts_with('+')) sv.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), v);
    if (ec != std::errc() || end != sv.data() + sv.size() || sv.empty()) return 0;
    return v > 0 ? v : 0;
  }
  return 0;
}

JSON& ContextObject(JSON& data) {
  auto it = data.find("context");
  if (it == data.end() || !it->is_object()) data["context"] = JSON::object();
  return data["context"];
}

void StampApplicationType(JSON& data, const subtree::Context& run) {
  if (run.ApplicationType.empty()) return;
  ContextObject(data)["applicationType"] = EffectiveAppType(run);
}

void StampIdentity(JSON& data, const subtree::Context& run) {
  JSON& ctx = ContextObject(data);
  auto ev = ctx.find("evidence");
  if (ev == ctx.end() || !ev->is_object()) ctx["evidence"] = JSON::object();
  JSON& evidence = ctx["evidence"];
  const int64_t root =
      run.RootTestCaseResultID != 0 ? run.RootTestCaseResultID : run.TestCaseResultID;
  int64_t asset = run.TestCaseResultID;
  int64_t run_id = run.ExecutionRunID;
  if (int64_t step = FailedStepID(ctx); step > 0 && run.Streamer) {
    auto loc = run.Streamer->ResolveFailedStepLocatorContext(step);
    if (loc.found) {
      evidence["step_result_uuid"] = loc.step_result_uuid;
      if (loc.test_case_result_id != 0) asset = loc.test_case_result_id;
      if (loc.run_id != 0) run_id = loc.run_id;
    }
  }
  if (root != 0) evidence["test_case_result_id"] = root;
  if (asset != 0 && asset != root) evidence["asset_test_case_result_id"] = asset;
  if (run_id != 0) evidence["run_id"] = run_id;
}

}  // namespace

net::HandlerFunc GenAIHealHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    auto hr = frame->ParseHealMultipart(req, w);
    if (!hr) return;
    auto d = DecodeGenAIHealData(hr->data);
    if (!d) {
      net::WriteError(w, "invalid data JSON: " + d.error().Message(), 400);
      return;
    }
    const auto& run = *hr->context;
    const auto* shot = hr->Screenshot();
    frame->Logger().Debug(
        "Gen AI heal request received", log::String("worktreePath", hr->worktree_path),
        log::String("elementDescription", d->element_description),
        log::Int("elementId", d->element_id.value_or(0)),
        log::Int("stepId", d->step_id.value_or(0)), log::String("stepAction", d->step_action),
        log::String("originalLocatorType", d->original_locator_type),
        log::String("originalLocatorValue", d->original_locator_value),
        log::Bool("hasScreenshot", shot != nullptr),
        log::Bool("hasPageSource", !d->page_source.empty()),
        log::Int("testCaseResultID", run.TestCaseResultID), log::Int("envRunID", run.EnvRunID));
    CallDeadline deadline(frame->Opts().deadlines.gen_ai_heal);
    auto r = CallAgenticTestGenerate(*frame, deadline.ctx(), run, *d, shot);
    if (!r) {
      frame->Logger().Error("Gen AI heal failed", log::String("worktreePath", hr->worktree_path),
                            CutErr(r.error()));
      net::WriteError(w, "gen AI heal error: " + r.error().Message(), 500);
      return;
    }
    frame->Logger().Debug(
        "Gen AI heal success", log::String("locatorType", r->locator_type),
        log::Float("confidence", r->confidence.value_or(0)), log::String("outcome", r->outcome),
        log::Int("backupCandidates", static_cast<int64_t>(r->backups.size())),
        log::Int("testCaseRunId", run.TestCaseResultID), log::Int("executionRunId", run.EnvRunID));
    httpx::WriteJSON(w, 200, [&](json::Writer& jw) { WriteGenAIHealResponse(jw, *r); });
  };
}

net::HandlerFunc AgenticTestGenerateHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    auto hr = frame->ParseHealMultipart(req, w);
    if (!hr) return;
    auto data = json::Parse(hr->data);
    if (data && !data->is_object()) {
      data = Failf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                   json::TypeName(*data));
    }
    if (!data) {
      net::WriteError(w, "invalid data JSON: " + data.error().Message(), 400);
      return;
    }
    auto action_it = data->find("action");
    if (action_it == data->end() || !action_it->is_string() ||
        action_it->get<std::string>().empty()) {
      net::WriteError(w, "missing 'action' in data part", 400);
      return;
    }
    const std::string action = action_it->get<std::string>();
    const auto& run = *hr->context;
    StampApplicationType(*data, run);
    StampIdentity(*data, run);
    const auto* shot = hr->Screenshot();
    frame->Logger().Debug("Agentic-test generate proxy", log::String("action", action),
                          log::String("worktreePath", hr->worktree_path),
                          log::Bool("hasScreenshot", shot != nullptr),
                          log::Int("testCaseResultID", run.TestCaseResultID));
    CallDeadline deadline(frame->Opts().deadlines.agentic_generate);
    const std::string label = "agentic-test " + action;
    auto reply = frame->PostGenerationMultipart(
        deadline.ctx(), run, webapp::AgenticTestGenerateURL(run.WebappBaseURL), label, *data, shot);
    if (!reply) {
      frame->Logger().Debug("Agentic-test generate proxy failed (non-fatal for fail-open callers)",
                            log::String("action", action), CutErr(reply.error()));
      net::WriteError(w, fmt::format("{} error: {}", label, reply.error().Message()), 502);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(*reply);
  };
}

}  // namespace corvalt::agent::autoheal
