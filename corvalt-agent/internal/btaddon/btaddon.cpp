#include "corvalt-agent/internal/btaddon/btaddon.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>

#include "foundation/base/strings.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::agent::btaddon {
namespace {

constexpr std::string_view kEntityKey = "mervanaPluginNlpEntity";
constexpr std::string_view kDetailsKey = "mervanaPluginStepDetails";
constexpr std::string_view kNlpIdKey = "mervanaPluginNlpId";
constexpr std::string_view kNlpDataKey = "mervanaPluginNlpData";
constexpr std::string_view kIterationChildrenKey = "iterationChildSteps";
constexpr std::string_view kTestCaseStepsKey = "testCaseSteps";

struct Parameter {
  std::string name;
  std::string type;
  bool runtime_variable = false;
};

// Sorts parameters into the entry's four key lists, each in parameter order.
void AddParameters(Entry& entry, const std::vector<Parameter>& params) {
  for (const auto& p : params) {
    if (p.type == "ELEMENT") {
      entry.element_keys.push_back(p.name);
    } else if (p.type == "ENVIRONMENT_DATA") {
      entry.env_keys.push_back(p.name);
    } else if (p.runtime_variable) {
      entry.output_keys.push_back(p.name);
    } else {
      entry.test_data_keys.push_back(p.name);
    }
  }
}

std::vector<Parameter> ParametersOf(const models::MervanaPluginNlpEntity& addon) {
  std::vector<Parameter> out;
  out.reserve(addon.plugin_parameters.size());
  for (const auto& p : addon.plugin_parameters) {
    out.push_back({p.name, p.type, p.is_runtime_variable.value_or(false)});
  }
  return out;
}

const json::RawMember* FindMember(const std::vector<json::RawMember>& members,
                                  std::string_view key) {
  for (const auto& m : members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

void SetMember(std::vector<json::RawMember>& members, std::string_view key, std::string value) {
  for (auto& m : members) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  members.push_back({std::string(key), std::move(value)});
}

// Parameters named by the step details: the member names of its three maps. Maps that do not
// decode are skipped, so whatever could be read is kept.
std::vector<Parameter> ParametersFromDetails(std::string_view details_text) {
  std::vector<Parameter> out;
  auto parsed = json::ParseOrdered(details_text);
  if (!parsed || !parsed->is_object()) return out;
  const nlohmann::ordered_json& details = *parsed;
  const std::pair<const char*, const char*> maps[] = {
      {"testData", "TEST_DATA"},
      {"uiIdentifiers", "ELEMENT"},
      {"environmentData", "ENVIRONMENT_DATA"},
  };
  for (const auto& [key, type] : maps) {
    auto it = details.find(key);
    if (it == details.end() || !it->is_object()) continue;
    for (const auto& item : it->items()) out.push_back({item.key(), type, false});
  }
  return out;
}

class Collector {
 public:
  explicit Collector(const log::Logger* logger) : logger_(logger) {}

  void Walk(const std::vector<std::string>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) Visit(steps[i], static_cast<int64_t>(i));
  }

  std::vector<Entry> Take() { return std::move(entries_); }

 private:
  template <typename... Fs>
  void Warn(log::Message msg, Fs&&... fields) {
    if (logger_ != nullptr) logger_->Warn(msg, std::forward<Fs>(fields)...);
  }

  void Visit(std::string_view step, int64_t idx) {
    auto members = json::SplitObject(step);
    if (!members) {
      Warn("CollectFromSteps: failed to parse step JSON", log::Int("stepIdx", idx),
           log::Err(members.error()));
      return;
    }
    Consider(*members, idx);
    for (auto key : {kIterationChildrenKey, kTestCaseStepsKey}) {
      const auto* list = FindMember(*members, key);
      if (list == nullptr) continue;
      auto children = json::SplitArray(list->value);
      if (!children) continue;  // not a step list: nothing to find there
      Walk(*children);
    }
  }

  void Consider(const std::vector<json::RawMember>& members, int64_t idx) {
    const auto* raw = FindMember(members, kEntityKey);
    if (raw == nullptr) return;
    auto addon = models::Decode<models::MervanaPluginNlpEntity>(raw->value);
    if (!addon) {
      Warn("CollectFromSteps: failed to parse mervanaPluginNlpEntity", log::Int("stepIdx", idx),
           log::Err(addon.error()));
      return;
    }
    if (addon->id == 0 || addon->class_path.empty()) {
      Warn("CollectFromSteps: mervana NLP missing id/classPath; skipping", log::Int("stepIdx", idx),
           log::Int("id", addon->id), log::Bool("hasClassPath", !addon->class_path.empty()));
      return;
    }
    if (!IsBundlePath(addon->class_path)) {
      Warn("CollectFromSteps: non-.mjs classPath, skipping (likely Java runtime)",
           log::String("addon", addon->fully_qualified_name));
      return;
    }
    if (!seen_.insert(addon->id).second) return;

    Entry entry;
    entry.mervana_plugin_nlp_id = addon->id;
    entry.name = addon->fully_qualified_name;
    entry.classes_path = addon->class_path;
    entry.modified_hash = addon->modified_hash;
    if (addon->permissions) entry.permissions = *addon->permissions;
    if (!addon->plugin_parameters.empty()) {
      AddParameters(entry, ParametersOf(*addon));
    } else if (const auto* details = FindMember(members, kDetailsKey)) {
      AddParameters(entry, ParametersFromDetails(details->value));
    }
    entries_.push_back(std::move(entry));
  }

  const log::Logger* logger_;
  std::set<int64_t> seen_;
  std::vector<Entry> entries_;
};

void WriteStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void WritePermissions(json::Writer& w, const Permissions& p) {
  w.BeginObject();
  if (!p.fs.empty()) WriteStrings(w, "fs", p.fs);
  if (!p.net.empty()) WriteStrings(w, "net", p.net);
  if (!p.env.empty()) WriteStrings(w, "env", p.env);
  if (p.spawn) w.Member("spawn", true);
  w.EndObject();
}

void WriteManifestEntry(json::Writer& w, const ManifestEntry& e) {
  w.BeginObject();
  w.Member("name", e.name);
  WriteStrings(w, "testDataKeys", e.test_data_keys);
  WriteStrings(w, "elementKeys", e.element_keys);
  WriteStrings(w, "envKeys", e.env_keys);
  WriteStrings(w, "outputKeys", e.output_keys);
  if (!e.classes_path.empty()) w.Member("classesPath", e.classes_path);
  if (!e.modified_hash.empty()) w.Member("modifiedHash", e.modified_hash);
  w.Key("permissions");
  WritePermissions(w, e.permissions);
  w.EndObject();
}

// The add-on id of a step that the runner should call, or nullopt for any other step.
std::optional<int64_t> FlattenableAddon(const std::vector<json::RawMember>& members) {
  const auto* raw = FindMember(members, kEntityKey);
  if (raw == nullptr || raw->value.empty() || TrimSpace(raw->value) == "null") return std::nullopt;
  auto addon = models::Decode<models::MervanaPluginNlpEntity>(raw->value);
  if (!addon || addon->id == 0 || !IsBundlePath(addon->class_path)) return std::nullopt;
  return addon->id;
}

Result<std::pair<std::string, bool>> RewriteStep(const std::string& step, size_t i);

Result<RewriteResult> RewriteSlice(const std::vector<std::string>& steps) {
  RewriteResult out;
  out.steps.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    auto r = RewriteStep(steps[i], i);
    if (!r) return Fail(r.error());
    out.changed = out.changed || r->second;
    out.steps.push_back(std::move(r->first));
  }
  return out;
}

std::string JoinArray(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    out += elements[i];
  }
  out += ']';
  return out;
}

Result<std::pair<std::string, bool>> RewriteStep(const std::string& step, size_t i) {
  auto parsed = json::SplitObject(step);
  // Only objects can carry an add-on or nested steps; anything else (null included) stays.
  if (!parsed || TrimSpace(step) == "null") return std::pair{step, false};
  std::vector<json::RawMember> members = std::move(*parsed);
  std::string text = step;
  bool changed = false;

  if (auto id = FlattenableAddon(members)) {
    SetMember(members, kNlpIdKey, std::to_string(*id));
    if (const auto* details = FindMember(members, kDetailsKey)) {
      SetMember(members, kNlpDataKey, details->value);
    }
    auto encoded = json::MarshalRawMap(members);
    if (!encoded)
      return Fail(Error::Wrap(encoded.error(), fmt::format("btaddon: flatten step {}", i)));
    text = std::move(*encoded);
    changed = true;
  }

  bool nested_changed = false;
  std::vector<std::pair<std::string_view, std::vector<std::string>>> rewritten;
  for (auto key : {kIterationChildrenKey, kTestCaseStepsKey}) {
    const auto* list = FindMember(members, key);
    if (list == nullptr) continue;
    auto children = json::SplitArray(list->value);
    auto nested_error = [&](const Error& e) {
      return Fail(Error::Wrap(e, fmt::format("btaddon: rewrite nested children of step {}", i)));
    };
    if (!children) return nested_error(children.error());
    if (children->empty()) continue;
    auto r = RewriteSlice(*children);
    if (!r) return nested_error(r.error());
    nested_changed = nested_changed || r->changed;
    rewritten.emplace_back(key, std::move(r->steps));
  }
  if (nested_changed) {
    for (auto& [key, list] : rewritten) SetMember(members, key, JoinArray(list));
    auto encoded = json::MarshalRawMap(members);
    if (!encoded) {
      return Fail(Error::Wrap(encoded.error(),
                              fmt::format("btaddon: rewrite nested children of step {}", i)));
    }
    text = std::move(*encoded);
    changed = true;
  }
  return std::pair{std::move(text), changed};
}

}  // namespace

bool IsBundlePath(std::string_view classes_path) {
  return EndsWith(classes_path.substr(0, classes_path.find('?')), ".mjs");
}

Entry EntryFromEnv(const models::MervanaPluginNlpEntity& addon) {
  Entry entry;
  entry.mervana_plugin_nlp_id = addon.id;
  entry.name = addon.fully_qualified_name;
  entry.classes_path = addon.class_path;
  entry.modified_hash = addon.modified_hash;
  AddParameters(entry, ParametersOf(addon));
  if (addon.permissions) entry.permissions = *addon.permissions;
  return entry;
}

std::vector<Entry> CollectFromSteps(const std::vector<std::string>& steps,
                                    const log::Logger* logger) {
  Collector c(logger);
  c.Walk(steps);
  return c.Take();
}

Manifest BuildManifestMap(const std::vector<Entry>& entries) {
  Manifest out;
  for (const auto& e : entries) {
    out[std::to_string(e.mervana_plugin_nlp_id)] = ManifestEntry{
        .name = e.name,
        .test_data_keys = e.test_data_keys,
        .element_keys = e.element_keys,
        .env_keys = e.env_keys,
        .output_keys = e.output_keys,
        .classes_path = e.classes_path,
        .modified_hash = e.modified_hash,
        .permissions = e.permissions,
    };
  }
  return out;
}

std::string EncodeManifest(const Manifest& manifest) {
  json::Writer w;
  w.SortedObject(manifest,
                 [](json::Writer& w, const ManifestEntry& e) { WriteManifestEntry(w, e); });
  // Names and keys are plain strings: the writer cannot fail on them.
  return w.Finish().value_or("{}");
}

std::string EncodeManifestEntry(const ManifestEntry& entry) {
  json::Writer w;
  WriteManifestEntry(w, entry);
  return w.Finish().value_or("{}");
}

Result<RewriteResult> RewriteStepSlice(const std::vector<std::string>& steps) {
  return RewriteSlice(steps);
}

}  // namespace corvalt::agent::btaddon
