// Failure-analysis validation ("/agent/failure-analysis-validate"): the recorded element of a
// healed step beside the live one, both reduced to a comparable identity, sent to the web
// application's validation of that analysis.
#include <algorithm>
#include <charconv>

#include <re2/re2.h>

#include <fmt/format.h>

#include "corvalt-agent/internal/autoheal/autoheal.h"
#include "corvalt-agent/internal/httpx/httpx.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"
#include "foundation/json/number.h"

namespace corvalt::agent::autoheal {

namespace {

using JSON = nlohmann::json;

struct ResolvedAncestor {
  std::string tag;
  std::optional<int64_t> level;
  JSON attributes;  // object or null
};

struct ValidateRequest {
  std::string analysis_id;
  std::optional<int64_t> step_id, element_id;
  std::string recorded_name;
  std::string tag, accessible_name, text;
  JSON attributes;  // object or null
  std::vector<ResolvedAncestor> parents;
};

Result<ValidateRequest> DecodeValidateRequest(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  auto f = FieldReader::Of(*v, "validateRequest");
  if (!f) return Fail(f.error());
  ValidateRequest r;
  for (auto st : {f->Str("analysisId", r.analysis_id), f->Int("stepId", r.step_id),
                  f->Int("elementId", r.element_id), f->Str("recordedName", r.recorded_name)}) {
    if (!st) return Fail(st.error());
  }
  auto resolved = f->Object("resolved");
  if (!resolved) return Fail(resolved.error());
  if (*resolved == nullptr) return r;
  auto rf = FieldReader::Of(**resolved, "resolvedElement");
  if (!rf) return Fail(rf.error());
  for (auto st : {rf->Str("tagName", r.tag), rf->Str("accessibleName", r.accessible_name),
                  rf->Str("textContent", r.text)}) {
    if (!st) return Fail(st.error());
  }
  auto attrs = rf->Object("attributes");
  if (!attrs) return Fail(attrs.error());
  if (*attrs != nullptr) r.attributes = **attrs;
  auto parents = rf->Array("parentHierarchy");
  if (!parents) return Fail(parents.error());
  if (*parents != nullptr) {
    for (const auto& p : **parents) {
      auto pf = FieldReader::Of(p, "resolvedAncestor");
      if (!pf) return Fail(pf.error());
      ResolvedAncestor a;
      if (auto st = pf->Str("tagName", a.tag); !st) return Fail(st.error());
      if (auto st = pf->Int("level", a.level); !st) return Fail(st.error());
      auto pa = pf->Object("attributes");
      if (!pa) return Fail(pa.error());
      if (*pa != nullptr) a.attributes = **pa;
      r.parents.push_back(std::move(a));
    }
  }
  return r;
}

// A JSON number's integer part, or decimal text of an integer; -1 otherwise.
int64_t IdOf(const JSON* v) {
  if (v == nullptr) return -1;
  if (v->is_number_integer()) return json::ReadInt(*v).value_or(-1);
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) return -1;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    // Plain decimal digits with an optional sign; anything else (a prefix, trailing characters)
    // reads as no id.
    std::string s = v->get<std::string>();
    std::string_view sv = s;
    if (sv.starts_with('+')) sv.remove_prefix(1);
    int64_t out = 0;
    auto [end, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), out);
    if (sv.empty() || ec != std::errc() || end != sv.data() + sv.size()) return -1;
    return out;
  }
  return -1;
}

std::optional<UIIdentifierEntry> RecordedEntryFor(const subtree::Context& run,
                                                  const ValidateRequest& r) {
  if (!run.Streamer || !r.step_id) return std::nullopt;
  auto entity = run.Streamer->LookupStepEntity(*r.step_id, "");
  if (!entity) return std::nullopt;
  std::optional<UIIdentifierEntry> first_with_fact;
  for (const auto& [key, raw] : entity->ui_identifiers_map) {
    auto e = DecodeUIIdentifierEntry(raw);
    if (!e) continue;
    if (r.element_id && e->entity != nullptr) {
      auto id = e->entity->find("id");
      if (id != e->entity->end() && IdOf(&*id) == *r.element_id) return e;
    }
    if (!first_with_fact && RecordedTargetFromEntry(*e).HasFact()) first_with_fact = std::move(e);
  }
  return first_with_fact;
}

std::optional<std::string> AncestorStep(std::string_view tag, const JSON* id) {
  std::string t = TrimUnicode(tag);
  if (t.empty()) return std::nullopt;
  if (id != nullptr && id->is_string()) {
    std::string trimmed = TrimUnicode(id->get<std::string>());
    if (!trimmed.empty()) t += "#" + trimmed;
  }
  return ToLower(t);
}

const JSON* Member(const JSON& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::vector<std::string> RecordedAncestors(const std::optional<UIIdentifierEntry>& e) {
  std::vector<std::string> out;
  if (!e || e->entity == nullptr) return out;
  const JSON* cur = Member(*e->entity, "currentElement");
  const JSON* parents = cur != nullptr ? Member(*cur, "parents") : nullptr;
  if (parents == nullptr || !parents->is_array()) return out;
  for (const auto& p : *parents) {
    if (!p.is_object()) continue;
    const JSON* attrs = Member(p, "attribute");
    const JSON* id = attrs != nullptr ? Member(*attrs, "id") : nullptr;
    if (auto step = AncestorStep(TextMember(&p, "tag"), id)) out.push_back(std::move(*step));
  }
  return out;
}

std::vector<std::string> LiveAncestors(std::vector<ResolvedAncestor> parents) {
  std::stable_sort(parents.begin(), parents.end(),
                   [](const ResolvedAncestor& a, const ResolvedAncestor& b) {
                     if (a.level && b.level) return *a.level < *b.level;
                     return a.level.has_value() && !b.level.has_value();
                   });
  std::vector<std::string> out;
  for (const auto& p : parents) {
    const JSON* id = Member(p.attributes, "id");
    if (auto step = AncestorStep(p.tag, id)) out.push_back(std::move(*step));
  }
  return out;
}

std::string NameFromAttributes(const JSON& attrs) {
  for (const char* key : {"aria-label", "title", "alt", "content-desc", "label"}) {
    const JSON* v = Member(attrs, key);
    if (v == nullptr || !v->is_string()) continue;
    std::string c = CollapseText(v->get<std::string>());
    if (!c.empty()) return c;
  }
  return "";
}

JSON RecordedIdentity(const std::optional<UIIdentifierEntry>& e, const std::string& recorded_name) {
  RecordedTarget t;
  if (e) t = RecordedTargetFromEntry(*e);
  std::string label = !t.name.empty() ? t.name : TrimUnicode(recorded_name);
  JSON id = JSON::object();
  if (!t.text.empty()) {
    id["name"] = t.text;
    id["text"] = t.text;
  } else if (!label.empty()) {
    id["name"] = label;
  }
  if (!label.empty()) id["label"] = label;
  if (!t.tag.empty()) {
    id["role"] = t.tag;
    id["tag"] = t.tag;
  }
  if (!t.attributes.empty()) {
    JSON attrs = JSON::object();
    for (const auto& [k, v] : t.attributes) attrs[k] = v;
    id["attributes"] = std::move(attrs);
  }
  return id;
}

JSON ResolvedIdentity(const ValidateRequest& r) {
  JSON id = JSON::object();
  const std::string tag = TrimUnicode(r.tag);
  if (!tag.empty()) {
    id["role"] = tag;
    id["tag"] = tag;
  }
  const std::string text = CollapseText(r.text);
  if (!text.empty()) id["text"] = text;
  std::string name = CollapseText(r.accessible_name);
  if (name.empty()) name = text;
  if (name.empty()) name = NameFromAttributes(r.attributes);
  if (!name.empty()) id["name"] = name;
  if (r.attributes.is_object() && !r.attributes.empty()) id["attributes"] = r.attributes;
  return id;
}

struct ValidateBody {
  JSON recorded, resolved;
  bool comparable = false;
};

ValidateBody BuildValidateBody(const subtree::Context& run, const ValidateRequest& r) {
  auto entry = RecordedEntryFor(run, r);
  ValidateBody b;
  b.recorded = RecordedIdentity(entry, r.recorded_name);
  b.resolved = ResolvedIdentity(r);
  auto rec = RecordedAncestors(entry);
  auto live = LiveAncestors(r.parents);
  if (!rec.empty() && !live.empty()) {
    const size_t n = std::min(rec.size(), live.size());
    rec.resize(n);
    live.resize(n);
    b.recorded["ancestor_path"] = rec;
    b.resolved["ancestor_path"] = live;
  }
  b.comparable = !b.recorded.empty() && !b.resolved.empty();
  return b;
}

}  // namespace

net::HandlerFunc FailureAnalysisValidateHandler(std::shared_ptr<const Frame> frame) {
  return [frame](net::Request& req, net::ResponseWriter& w) {
    if (!httpx::RequireMethod(w, req, "POST")) return;
    auto run = frame->RequireContext(req, w);
    if (!run) return;
    auto text = frame->ReadJSONBody(req);
    Result<ValidateRequest> r = text ? DecodeValidateRequest(*text) : Fail(text.error());
    if (!r) {
      if (!AnswerTooLarge(w, r.error(), "invalid body: ")) {
        net::WriteError(w, "invalid body: " + r.error().Message(), 400);
      }
      return;
    }
    static const RE2 kAnalysisID("[A-Za-z0-9-]+");
    if (!RE2::FullMatch(r->analysis_id, kAnalysisID)) {
      net::WriteError(w, "analysisId must match [A-Za-z0-9-]+", 400);
      return;
    }
    auto body = BuildValidateBody(*run, *r);
    if (!body.comparable) {
      frame->Logger().Debug("[FAA] post-heal validation skipped: no comparable identity",
                            log::String("analysisId", r->analysis_id));
      w.WriteHeader(204);
      return;
    }
    std::vector<std::string> recorded_keys;
    for (const auto& [k, _] : body.recorded.items()) recorded_keys.push_back(k);
    JSON out = {{"recorded", std::move(body.recorded)}, {"resolved", std::move(body.resolved)}};
    CallDeadline deadline(frame->Opts().deadlines.failure_analysis);
    Result<webapp::Response> resp = Failf("web application client not available");
    if (run->WebappClient) {
      resp = run->WebappClient->Post(
          deadline.ctx(), webapp::FailureAnalysisValidateURL(run->WebappBaseURL, r->analysis_id),
          run->AuthToken, Marshal(out));
    }
    if (!resp) {
      frame->Logger().Warn("[FAA] post-heal validation: webapp unreachable",
                           log::String("analysisId", r->analysis_id), CutErr(resp.error()));
      net::WriteError(w, "webapp unreachable", 502);
      return;
    }
    frame->Logger().Info("[FAA] post-heal validation", log::String("analysisId", r->analysis_id),
                         log::Int("status", resp->status_code),
                         log::Strings("recordedKeys", std::move(recorded_keys)));
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(resp->status_code);
    if (!resp->body.empty()) (void)w.Write(resp->body);
  };
}

void InstallHandlers(callback::BTRunnerCallbacks& callbacks,
                     std::shared_ptr<const subtree::Registry> registry, const log::Logger& logger,
                     Options options) {
  auto frame = std::make_shared<const Frame>(std::move(registry), logger, std::move(options));
  callbacks.GenAIHeal = GenAIHealHandler(frame);
  callbacks.AgenticTestGenerate = AgenticTestGenerateHandler(frame);
  callbacks.ComputerUseHeal = ComputerUseHealHandler(frame);
  callbacks.ComputerUseChain = ComputerUseChainHandler(frame);
  callbacks.FailureAnalysisValidate = FailureAnalysisValidateHandler(frame);
  callbacks.BackupLocators = BackupLocatorsHandler(frame);
  callbacks.HealScreenshotContext = ScreenshotContextHandler(frame);
  callbacks.LearnedLocator = LearnedLocatorHandler(frame);
  callbacks.ReplaceElement = ReplaceElementHandler(frame);
  callbacks.FailedStepLocatorTree = FailedStepLocatorTreeHandler(frame);
  callbacks.LocatorTierResults = LocatorTierResultsHandler(frame);
  callbacks.BackupExecutionResults = BackupExecutionResultsHandler(frame);
  callbacks.AutohealAnalyticsPresigned = AnalyticsPresignedURLsHandler(frame);
  callbacks.AutohealStarted = StartedHandler(frame);
}

}  // namespace corvalt::agent::autoheal
