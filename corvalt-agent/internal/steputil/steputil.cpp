/*
 * Decides step by step which raw JSON texts survive for the run's platform and rewrites a text
 * only where something inside it went. One Filter serves a whole call: each top-level step is
 * decoded and tested in input order, and a kept one goes through Nested and Children, which call
 * each other down the tree. Both levels share one set of removed ids, so a removal anywhere
 * affects the steps tested after it. That makes the order of the walk part of the result.
 */
#include "corvalt-agent/internal/steputil/steputil.h"

#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"

namespace corvalt::agent::steputil {
namespace {

// The members of a step object the filter reads; a missing member counts as null.
struct MinimalStep {
  std::optional<int64_t> id;
  std::optional<int64_t> parent_id;
  std::optional<bool> applicable_android;
  std::optional<bool> applicable_ios;
};

// False means only a value of the wrong type; a missing or null member returns true and leaves
// `out` empty.
bool ReadInt(const nlohmann::json& obj, const char* key, std::optional<int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  auto v = json::ReadInt(*it);
  if (!v) return false;
  out = *v;
  return true;
}

bool ReadBool(const nlohmann::json& obj, const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// As a struct decoder reads a step: an object (or null, which reads as all-null) whose four
// members have the right types.
std::optional<MinimalStep> DecodeMinimal(std::string_view raw) {
  // With exceptions turned off, malformed text comes back as a discarded value, not a throw.
  auto v = nlohmann::json::parse(raw, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  MinimalStep m;
  if (v.is_null()) return m;
  if (!v.is_object()) return std::nullopt;
  if (!ReadInt(v, "id", m.id) || !ReadInt(v, "parentId", m.parent_id) ||
      !ReadBool(v, "isApplicableForAndroid", m.applicable_android) ||
      !ReadBool(v, "isApplicableForIos", m.applicable_ios)) {
    return std::nullopt;
  }
  return m;
}

class Filter {
 public:
  Filter(bool android, const log::Logger& logger) : android_(android), logger_(logger) {}

  std::set<int64_t>& skipped() { return skipped_; }

  // The parent test comes first, so a step's own flags cannot save it once its parent is gone. An
  // absent flag counts as applicable; only an explicit false drops.
  bool Dropped(const MinimalStep& m) const {
    if (m.parent_id && skipped_.contains(*m.parent_id)) return true;
    if (android_) return m.applicable_android.has_value() && !*m.applicable_android;
    return m.applicable_ios.has_value() && !*m.applicable_ios;
  }

  void Skip(const MinimalStep& m, std::string_view msg) {
    // Recording the id carries the removal on: if nested step 2 is removed, a later top-level step
    // with parentId 2 goes too. A step without an id leaves nothing to match.
    if (m.id) skipped_.insert(*m.id);
    logger_.Debug(msg, m.id ? log::Int("stepID", *m.id) : log::Raw("stepID", "null"));
  }

  // The step with its nested lists filtered; `changed` tells whether anything was removed.
  std::string Nested(const std::string& step, bool& changed) {
    changed = false;
    auto members = json::SplitObject(step);
    if (!members) return step;
    std::optional<std::vector<std::string>> iteration, children;
    for (const auto& m : *members) {
      if (m.key != "iterationChildSteps" && m.key != "testCaseSteps") continue;
      auto list = json::SplitArray(m.value);
      // Both lists are split before either is filtered, so this exit leaves the set of removed ids
      // untouched.
      if (!list) return step;  // a member of the wrong type fails the whole decode
      (m.key == "iterationChildSteps" ? iteration : children) = std::move(*list);
    }
    const bool has_iteration = iteration && !iteration->empty();
    const bool has_children = children && !children->empty();
    if (!has_iteration && !has_children) return step;
    bool changed_iteration = false, changed_children = false;
    std::vector<std::string> kept_iteration, kept_children;
    // Iteration children go first wherever they stand in the object, so ids removed here already
    // count for the other list.
    if (has_iteration) kept_iteration = Children(*iteration, changed_iteration);
    if (has_children) kept_children = Children(*children, changed_children);
    // Returning the input itself keeps its spacing and key order.
    if (!changed_iteration && !changed_children) return step;

    // Joins the raw texts with commas; a list that lost every child becomes "[]" and its member
    // stays.
    auto encode = [](const std::vector<std::string>& list) {
      std::string out = "[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        out += list[i];
      }
      return out + "]";
    };
    std::vector<json::RawMember> out = *members;
    for (auto& m : out) {
      if (m.key == "iterationChildSteps" && has_iteration) m.value = encode(kept_iteration);
      if (m.key == "testCaseSteps" && has_children) m.value = encode(kept_children);
    }
    auto encoded = json::MarshalRawMap(out);
    if (!encoded) return step;
    changed = true;
    return std::move(*encoded);
  }

  std::vector<std::string> Children(const std::vector<std::string>& list, bool& changed) {
    std::vector<std::string> kept;
    kept.reserve(list.size());
    for (const auto& child : list) {
      auto m = DecodeMinimal(child);
      if (m && Dropped(*m)) {
        Skip(*m, "Skipping nested step: not applicable for platform");
        changed = true;
        continue;
      }
      bool child_changed = false;
      kept.push_back(Nested(child, child_changed));
      // Passes a deep removal upwards; without it an ancestor would return its old text, with the
      // removed step still inside.
      if (child_changed) changed = true;
    }
    return kept;
  }

 private:
  bool android_;
  const log::Logger& logger_;
  std::set<int64_t> skipped_;
};

}  // namespace

FilteredSteps FilterStepsForPlatformWithSkipped(const std::vector<std::string>& steps,
                                                std::string_view application_type,
                                                std::string_view resolved_app_type,
                                                const log::Logger& logger) {
  FilteredSteps out;
  if (application_type != "Unified") {
    out.steps = steps;
    return out;
  }
  Filter filter(resolved_app_type == "AndroidNative", logger);
  out.steps.reserve(steps.size());
  for (const auto& step : steps) {
    auto m = DecodeMinimal(step);
    // Unlike an unreadable nested child, this step skips Nested, so its lists stay unfiltered.
    if (!m) {
      out.steps.push_back(step);
      continue;
    }
    if (filter.Dropped(*m)) {
      filter.Skip(*m, "Skipping step: not applicable for platform");
      continue;
    }
    bool changed = false;
    out.steps.push_back(filter.Nested(step, changed));
  }
  // Counts top-level steps only: 3 in and 2 out is logged, a removal inside a kept step is not.
  if (out.steps.size() != steps.size()) {
    logger.Info("Filtered steps for Unified platform",
                log::String("resolvedAppType", resolved_app_type),
                log::Int("before", static_cast<int64_t>(steps.size())),
                log::Int("after", static_cast<int64_t>(out.steps.size())));
  }
  // Set even when nothing was removed: an empty set means the filter ran, nullopt that it did not.
  out.skipped = std::move(filter.skipped());
  return out;
}

}  // namespace corvalt::agent::steputil
