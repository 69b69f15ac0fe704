// Step definitions are decoded member by member from their exact text (foundation/json's
// splitter), so raw members (data maps, step details, loop conditions) keep their bytes, and the
// member that fails is named in the error.
#include "corvalt-agent/internal/stepresult/entity.h"

#include <charconv>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "corvalt-agent/internal/stepresult/tree.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"

namespace corvalt::agent::stepresult {
namespace {

std::string_view KindOf(std::string_view raw) { return json::RawTypeName(raw); }

// Compares the exact token, so callers must pass the value's own text with no blanks around it.
bool IsNull(std::string_view raw) { return raw == "null"; }

// Numbers are quoted with their literal text, other kinds only by name: 1.5 for `id` gives "json:
// cannot unmarshal number 1.5 into field id of type int64".
Error TypeError(std::string_view raw, std::string_view key, std::string_view type) {
  std::string what(KindOf(raw));
  if (what == "number") what = fmt::format("number {}", raw);
  return Error::New(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", what, key, type));
}

// A null leaves `out` as it was, so a plain member keeps the default from its declaration. The
// parse must consume the whole text, which is why 3.0 and 1e3 are errors for an integer member
// even though their values are whole.
Status Decode(std::string_view raw, std::string_view key, int64_t& out) {
  if (IsNull(raw)) return Ok();
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  if (KindOf(raw) != "number" || ec != std::errc() || end != raw.data() + raw.size()) {
    return Fail(TypeError(raw, key, "int64"));
  }
  return Ok();
}

Status Decode(std::string_view raw, std::string_view key, double& out) {
  if (IsNull(raw)) return Ok();
  if (KindOf(raw) != "number") return Fail(TypeError(raw, key, "float64"));
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    return Fail(TypeError(raw, key, "float64"));
  }
  return Ok();
}

Status Decode(std::string_view raw, std::string_view key, bool& out) {
  if (IsNull(raw)) return Ok();
  if (raw != "true" && raw != "false") return Fail(TypeError(raw, key, "bool"));
  out = raw == "true";
  return Ok();
}

Status Decode(std::string_view raw, std::string_view key, std::string& out) {
  if (IsNull(raw)) return Ok();
  if (KindOf(raw) != "string") return Fail(TypeError(raw, key, "string"));
  // A one-member object decodes the string with exactly the splitter's escape rules.
  auto members = json::SplitObject(fmt::format("{{{}:0}}", raw));
  // Raw text `"a\tb"` has become `{"a\tb":0}`, and its single key comes back unescaped. No object,
  // or a member count other than one, means the text was not one valid string.
  if (!members || members->size() != 1) return Failf("json: invalid string in field {}", key);
  out = std::move(members->front().key);
  return Ok();
}

// Null clears the value here, whereas the plain overloads keep what they had. The value is decoded
// into a local first, so a failure leaves `out` untouched. A plain overload for a further built-in
// or std type must be declared above this template, because argument-dependent lookup would not
// find one declared below it.
template <typename T>
Status Decode(std::string_view raw, std::string_view key, std::optional<T>& out) {
  if (IsNull(raw)) {
    out.reset();
    return Ok();
  }
  T value{};
  if (auto st = Decode(raw, key, value); !st) return st;
  out = std::move(value);
  return Ok();
}

// Null and an absent member both end as empty text, so readers cannot tell them apart. The kind of
// the value is not checked; a caller that needs a certain kind has to test it first.
Status DecodeRaw(std::string_view raw, RawJSON& out) {
  if (IsNull(raw)) {
    out.clear();
  } else {
    out.assign(raw);
  }
  return Ok();
}

// Null keeps the current map, while an object replaces it entirely. Values stay raw text, and
// should a key come twice from the splitter, the later value wins.
Status DecodeRawMap(std::string_view raw, std::string_view key, RawMap& out) {
  if (IsNull(raw)) return Ok();
  if (KindOf(raw) != "object") return Fail(TypeError(raw, key, "map[string]json.RawMessage"));
  auto members = json::SplitObject(raw);
  if (!members) return Fail(Error::Wrap(members.error(), fmt::format("json: field {}", key)));
  out.clear();
  for (auto& m : *members) out[std::move(m.key)] = std::move(m.value);
  return Ok();
}

// Builds the reference in a local and moves it out at the end, so a failing member never leaves a
// half-filled reference behind. The full path of the member is spelled out for the error text,
// since `m.key` alone would read like a member of the step itself.
Status DecodeAddon(std::string_view raw, std::optional<AddonEntityRef>& out) {
  if (IsNull(raw)) return Ok();
  if (KindOf(raw) != "object") return Fail(TypeError(raw, "mervanaPluginNlpEntity", "object"));
  auto members = json::SplitObject(raw);
  if (!members) return Fail(members.error());
  AddonEntityRef ref;
  for (const auto& m : *members) {
    Status st;
    if (m.key == "id") {
      st = Decode(m.value, "mervanaPluginNlpEntity.id", ref.id);
    } else if (m.key == "name") {
      st = Decode(m.value, "mervanaPluginNlpEntity.name", ref.name);
    } else if (m.key == "fullyQualifiedName") {
      st = Decode(m.value, "mervanaPluginNlpEntity.fullyQualifiedName", ref.fully_qualified_name);
    }
    if (!st) return st;
  }
  out = std::move(ref);
  return Ok();
}

struct DecodeState {
  std::vector<std::string>* problems = nullptr;
  std::string where;  // "[3]" or "[3].testCaseSteps[1]"
};

// Declared ahead because the decoding is mutually recursive: DecodeStrict reaches nested steps
// through DecodeSteps or directly through this function, which calls DecodeStrict again.
EntityPtr DecodeLenient(std::string_view raw, const std::string& where,
                        std::vector<std::string>* problems);

// Fails only when the list itself is not a readable array. A bad element is reported and salvaged
// by DecodeLenient, or left out when its id cannot be recovered, so one broken child does not cost
// the parent its details.
Status DecodeSteps(std::string_view raw, std::string_view key, const std::string& where,
                   std::vector<std::string>* problems, std::vector<EntityPtr>& out) {
  if (IsNull(raw)) return Ok();
  if (KindOf(raw) != "array") return Fail(TypeError(raw, key, "array"));
  auto items = json::SplitArray(raw);
  if (!items) return Fail(Error::Wrap(items.error(), fmt::format("json: field {}", key)));
  out.clear();
  for (size_t i = 0; i < items->size(); ++i) {
    // Null elements are skipped, but `i` still counts them, so the reported position matches the
    // raw array: for `[null, <bad>]` in `testCaseSteps` of step [3] the path is
    // "[3].testCaseSteps[1]".
    if (IsNull((*items)[i])) continue;
    auto e = DecodeLenient((*items)[i], fmt::format("{}.{}[{}]", where, key, i), problems);
    if (e) out.push_back(std::move(e));
  }
  return Ok();
}

// Decodes one step; nested steps that fail are kept as details-lost entries (reported through
// `problems`, or, without a problem list, failing this step).
Result<EntityPtr> DecodeStrict(std::string_view raw, const std::string& where,
                               std::vector<std::string>* problems) {
  // Null is refused here too, which is why the callers for nested steps test for it before
  // decoding.
  if (KindOf(raw) != "object") {
    return Fail(
        Error::New(fmt::format("json: cannot unmarshal {} into value of type "
                               "StepEntityLite",
                               KindOf(raw))));
  }
  auto members = json::SplitObject(raw);
  if (!members) return Fail(members.error());
  auto e = std::make_shared<StepEntityLite>();
  for (const auto& m : *members) {
    const std::string& k = m.key;
    const std::string& v = m.value;
    Status st;
    if (k == "id")
      st = Decode(v, k, e->id);
    else if (k == "action")
      st = Decode(v, k, e->action);
    else if (k == "type")
      st = Decode(v, k, e->type);
    else if (k == "priority")
      st = Decode(v, k, e->priority);
    else if (k == "stepGroupId")
      st = Decode(v, k, e->step_group_id);
    else if (k == "conditionType")
      st = Decode(v, k, e->condition_type);
    else if (k == "waitTime")
      st = Decode(v, k, e->wait_time);
    else if (k == "ignoreStepResult")
      st = Decode(v, k, e->ignore_step_result);
    else if (k == "dataMap")
      st = DecodeRaw(v, e->data_map);
    else if (k == "parentId")
      st = Decode(v, k, e->parent_id);
    else if (k == "blockId")
      st = Decode(v, k, e->block_id);
    else if (k == "templateId")
      st = Decode(v, k, e->template_id);
    else if (k == "mervanaPluginNlpId")
      st = Decode(v, k, e->mervana_plugin_nlp_id);
    else if (k == "mervanaPluginNlpEntity")
      st = DecodeAddon(v, e->mervana_plugin_nlp_entity);
    else if (k == "testCaseId")
      st = Decode(v, k, e->test_case_id);
    else if (k == "stepDetails")
      st = DecodeRaw(v, e->step_details);
    else if (k == "mervanaPluginStepDetails")
      st = DecodeRaw(v, e->mervana_plugin_step_details);
    else if (k == "stepOrder")
      st = Decode(v, k, e->step_order);
    else if (k == "index")
      st = Decode(v, k, e->index);
    else if (k == "stepNumber")
      st = Decode(v, k, e->step_number);
    else if (k == "iteration")
      st = Decode(v, k, e->iteration);
    else if (k == "testDataMap")
      st = DecodeRawMap(v, k, e->test_data_map);
    else if (k == "uiIdentifiersMap")
      st = DecodeRawMap(v, k, e->ui_identifiers_map);
    else if (k == "isGlobalTimeOutApplied")
      st = Decode(v, k, e->is_global_time_out_applied);
    else if (k == "visualEnabled")
      st = Decode(v, k, e->visual_enabled);
    else if (k == "accessibilityEnabled")
      st = Decode(v, k, e->accessibility_enabled);
    else if (k == "accessibilityTestingDetailsEntity") {
      // DecodeRaw accepts any kind, so the object check has to come first. The other raw members
      // of a step are stored without one.
      if (!IsNull(v) && KindOf(v) != "object") {
        st = Fail(TypeError(v, k, "AccessibilityTestingDetailsEntity"));
      } else {
        st = DecodeRaw(v, e->accessibility_testing_details_entity);
      }
    } else if (k == "screenshotPath")
      st = Decode(v, k, e->screenshot_path);
    else if (k == "pageSourcePath")
      st = Decode(v, k, e->page_source_path);
    else if (k == "stepLevelScreenshot")
      st = Decode(v, k, e->step_level_screenshot);
    else if (k == "maxIterations")
      st = Decode(v, k, e->max_iterations);
    else if (k == "noOfRetriesOnStepFailure")
      st = Decode(v, k, e->no_of_retries_on_step_failure);
    else if (k == "preRequisite")
      st = Decode(v, k, e->pre_requisite);
    else if (k == "forLoopConditionsEntity")
      st = DecodeRaw(v, e->for_loop_conditions_entity);
    else if (k == "testDataProfileEntity")
      st = DecodeRaw(v, e->test_data_profile_entity);
    else if (k == "setName")
      st = Decode(v, k, e->set_name);
    else if (k == "testDataIndex")
      st = Decode(v, k, e->test_data_index);
    else if (k == "testCaseSteps")
      st = DecodeSteps(v, k, where, problems, e->test_case_steps);
    else if (k == "iterationChildSteps") {
      st = DecodeSteps(v, k, where, problems, e->iteration_child_steps);
    } else if (k == "loopWhileConditionStep") {
      // The pointer may stay null after a failed decode, when not even an id was found; the
      // enclosing step still succeeds, so readers must test it.
      if (!IsNull(v)) {
        e->loop_while_condition_step =
            DecodeLenient(v, where + ".loopWhileConditionStep", problems);
      }
    }
    // One failing member fails the whole step and drops everything decoded so far. Problems that
    // nested steps have already added to the list remain there.
    if (!st) return Fail(st.error());
  }
  return e;
}

// Recovers the id and parent of a step whose JSON did not decode, so that it keeps its place.
EntityPtr Salvage(std::string_view raw) {
  auto members = json::SplitObject(raw);
  if (!members) return nullptr;
  auto e = std::make_shared<StepEntityLite>();
  // Marks the entry so that CollectEntities and CollectMutable leave it out of their maps. Steps
  // nested in the broken one are not recovered.
  e->details_lost = true;
  for (const auto& m : *members) {
    // The statuses are ignored because one of these members may be the very one that failed. A
    // `parentId` that does not decode leaves the step without a parent.
    if (m.key == "id") (void)Decode(m.value, m.key, e->id);
    if (m.key == "parentId") (void)Decode(m.value, m.key, e->parent_id);
  }
  // Steps are keyed by id and 0 stands for none, so an entry without an id could not be placed.
  if (e->id == 0) return nullptr;
  return e;
}

// Null means that no id could be recovered. The problem is recorded before the salvage, so a step
// that disappears altogether is still reported.
EntityPtr DecodeLenient(std::string_view raw, const std::string& where,
                        std::vector<std::string>* problems) {
  auto e = DecodeStrict(raw, where, problems);
  if (e) return *e;
  if (problems) problems->push_back(fmt::format("parsing step entity {}: {}", where, e.error()));
  return Salvage(raw);
}

}  // namespace

int64_t StepEntityLite::AddonNlpId() const {
  if (mervana_plugin_nlp_id && *mervana_plugin_nlp_id != 0) return *mervana_plugin_nlp_id;
  if (mervana_plugin_nlp_entity && mervana_plugin_nlp_entity->id != 0) {
    return mervana_plugin_nlp_entity->id;
  }
  return 0;
}

// This is a list of exclusions: a type not named here, an empty one included, is eligible.
bool StepEntityLite::IsScreenshotEligible() const {
  return type != "BLOCK" && type != "API_STEP" && type != "FOR_LOOP" && type != "LOOP_WHILE" &&
         type != "STEP_GROUP" && type != "WHILE_LOOP" && type != "FOR_LOOP_HEADER";
}

// Stricter than ParseStepEntities: a single nested problem fails the whole decode, and only the
// first is returned. The starting path is empty, so a nested path begins with a dot, as in
// ".testCaseSteps[1]". Parent cycles are not cut and the flattened fields are not filled in here.
Result<EntityPtr> DecodeStepEntity(std::string_view raw) {
  std::vector<std::string> problems;
  auto e = DecodeStrict(raw, "", &problems);
  if (!e) return e;
  if (!problems.empty()) return Fail(Error::New(problems.front()));
  return e;
}

void CollectEntities(const EntityPtr& entity, EntityMap& out) {
  // An id of 0 ends the walk for everything nested below that entity as well.
  if (!entity || entity->id == 0) return;
  if (!entity->details_lost) out[entity->id] = entity;
  for (const auto& c : entity->test_case_steps) CollectEntities(c, out);
  for (const auto& c : entity->iteration_child_steps) CollectEntities(c, out);
  if (const auto& w = entity->loop_while_condition_step) {
    CollectEntities(w, out);
    // The call above already covers these children unless the condition step has id 0, where it
    // returns at once. This loop is what reaches them in that case.
    for (const auto& c : w->iteration_child_steps) CollectEntities(c, out);
  }
}

namespace {

// The definitions as CollectEntities keeps them, still open to change.
void CollectMutable(const EntityPtr& entity, std::unordered_map<int64_t, EntityPtr>& out,
                    std::vector<int64_t>& order) {
  // The walk must stay in step with CollectEntities, in order and in letting a later duplicate
  // replace an earlier one. Otherwise a cycle could be cut in a definition other than the one that
  // ends up in the entity map.
  if (!entity || entity->id == 0) return;
  if (!entity->details_lost) {
    // An id enters `order` at its first sighting only, even when a later definition replaces the
    // object.
    if (out.insert_or_assign(entity->id, entity).second) order.push_back(entity->id);
  }
  for (const auto& c : entity->test_case_steps) CollectMutable(c, out, order);
  for (const auto& c : entity->iteration_child_steps) CollectMutable(c, out, order);
  if (const auto& w = entity->loop_while_condition_step) {
    CollectMutable(w, out, order);
    for (const auto& c : w->iteration_child_steps) CollectMutable(c, out, order);
  }
}

}  // namespace

size_t CutParentCycles(const std::vector<EntityPtr>& roots) {
  std::unordered_map<int64_t, EntityPtr> all;
  std::vector<int64_t> order;
  for (const auto& r : roots) CollectMutable(r, all, order);
  enum : uint8_t { kOpen = 1, kDone = 2 };
  std::unordered_map<int64_t, uint8_t> state;
  std::vector<int64_t> path;
  size_t cut = 0;
  // Each definition has at most one parent, so a simple walk upwards finds any cycle. With parents
  // 1→2, 2→3 and 3→1, the walk from 1 opens 1, 2 and 3, finds 1 still open and drops the link of
  // 3. The starts at 2 and 3 then have nothing to do.
  for (int64_t start : order) {
    path.clear();
    int64_t cur = start;
    // `state` yields 0 for an id not seen yet. Reaching a finished id ends the walk, since its
    // chain is already known to end; each definition is thus visited once.
    while (state[cur] == 0) {
      // Marked before the parent is looked up, so that a step naming itself as parent is caught as
      // a cycle.
      state[cur] = kOpen;
      path.push_back(cur);
      StepEntityLite& e = *all.at(cur);
      if (!e.parent_id || *e.parent_id == 0) break;
      auto up = all.find(*e.parent_id);
      // The parent is not among the collected definitions, for instance because its details were
      // lost. The chain ends here and the link is kept.
      if (up == all.end()) break;
      if (state[up->first] == kOpen) {
        // The parent is on the walk from `start`: this link closes a cycle.
        e.parent_id.reset();
        ++cut;
        break;
      }
      cur = up->first;
    }
    // Closes the path before the next walk. Were ids left open, a second child of a finished
    // parent would look like a cycle and lose a valid link.
    for (int64_t id : path) state[id] = kDone;
  }
  return cut;
}

ParsedSteps ParseStepEntities(const std::vector<std::string>& raw_steps) {
  ParsedSteps out;
  for (size_t i = 0; i < raw_steps.size(); ++i) {
    auto e = DecodeLenient(raw_steps[i], fmt::format("[{}]", i), &out.problems);
    // A top-level step that decodes but has id 0 is dropped with all its nested steps, and no
    // problem is added for it.
    if (e && e->id != 0) out.roots.push_back(std::move(e));
  }
  // Parents are followed up wherever rows are walked (loop bodies, branches, placeholders): a
  // cycle is cut here, once, so that no walk has to guard against it.
  out.parent_cycles_cut = CutParentCycles(out.roots);
  // The map shares its objects with `roots`, so the cut links are seen through both, and so are
  // the fields that the flattening computes.
  for (const auto& r : out.roots) CollectEntities(r, out.entities);
  out.order = FlattenStepTree(out.roots);
  return out;
}

// The match is case-sensitive. MapBTNodeTypeToResultType has a fallback for each of these types;
// one added only here would map to kNone when its definition is not found.
bool ShouldUploadNode(std::string_view node_type) {
  return node_type == "Step" || node_type == "StepGroup" || node_type == "ForLoop" ||
         node_type == "WhileLoop" || node_type == "APIStep";
}

std::optional<int64_t> ExtractStepID(std::string_view node_name) {
  // "Step" must open the name or follow a colon, and the digits must end it: "tree-7:Step 42" and
  // "step42" match, "MyStep_n42" and "Step_n42_x" do not. The pattern is compiled once, on first
  // use.
  static const RE2 kPattern(R"((?i)(?:^|:)Step[\s_n]*(\d+)$)");
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(node_name.data(), node_name.size()), kPattern, &digits)) {
    return std::nullopt;
  }
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The pattern does not limit the number of digits, so an id beyond the int64 range is caught
  // here.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::string StepNodeName(int64_t step_id) { return fmt::format("Step_n{}", step_id); }

// The results are views of string literals, so they outlive the local `lower`.
std::string_view MapBTStatusToResult(std::string_view status) {
  std::string lower = ToLower(status);
  if (lower == "success") return "SUCCESS";
  if (lower == "failure") return "FAILURE";
  if (lower == "running") return "RUNNING";
  if (lower == "skipped") return "NOT_EXECUTED";
  return {};
}

// The order of the tests decides the result. The pairs of type and condition come first, or a
// STEP_GROUP under kIf would end as kConditionIf. After them the condition outranks the type, so a
// STEP_GROUP under kElse gives kConditionElse. Unknown and empty types fall through to kNlpText.
std::string_view ComputeResultType(std::string_view cond, std::string_view type) {
  if (type == "STEP_GROUP" && cond == ConditionType::kIf) return Type::kIfStepGroup;
  if (type == "STEP_GROUP" && cond == ConditionType::kElseIf) return Type::kElseIfStepGroup;
  if (type == "API_STEP" && cond == ConditionType::kIf) return Type::kIfApi;
  if (type == "API_STEP" && cond == ConditionType::kElseIf) return Type::kElseIfApi;
  if (cond == ConditionType::kLoopFor) return Type::kForLoopHeader;
  if (cond == ConditionType::kLoopWhile) return Type::kWhileLoop;
  if (cond == ConditionType::kIf) return Type::kConditionIf;
  if (cond == ConditionType::kElseIf) return Type::kConditionElseIf;
  if (cond == ConditionType::kElse) return Type::kConditionElse;
  if (type == "BREAK_LOOP") return Type::kBreakLoop;
  if (type == "CONTINUE_LOOP") return Type::kContinueLoop;
  if (type == "CUSTOM_FUNCTION") return Type::kCustomFunction;
  if (type == "API_STEP") return Type::kApiStep;
  if (type == "STEP_GROUP") return Type::kStepGroup;
  if (type == "BLOCK") return Type::kBlock;
  return Type::kNlpText;
}

bool IsConditionPosition(std::string_view cond) {
  return cond == ConditionType::kLoopWhile || cond == ConditionType::kIf ||
         cond == ConditionType::kElseIf;
}

std::string_view MapBTNodeTypeToResultType(std::string_view node_type,
                                           const StepEntityLite* entity) {
  if (entity) {
    // An add-on step becomes a custom function, even under kElse or kLoopFor. Under kIf, kElseIf
    // or kLoopWhile it keeps its condition type, so that the row still shows as the branch or loop
    // it controls.
    if (entity->AddonNlpId() != 0 && !IsConditionPosition(entity->condition_type)) {
      return Type::kCustomFunction;
    }
    return ComputeResultType(entity->condition_type, entity->type);
  }
  // Without a definition the node type alone decides. A "ForLoop" node gives kForLoop here,
  // whereas a definition with condition kLoopFor gives kForLoopHeader.
  if (node_type == "Step") return Type::kNlpText;
  if (node_type == "APIStep") return Type::kApiStep;
  if (node_type == "ForLoop") return Type::kForLoop;
  if (node_type == "StepGroup") return Type::kStepGroup;
  if (node_type == "WhileLoop") return Type::kWhileLoop;
  return Type::kNone;
}

}  // namespace corvalt::agent::stepresult
