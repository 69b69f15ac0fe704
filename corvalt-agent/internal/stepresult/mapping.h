// A completed or failed runner node, with the definition of the step it ran, turned into a row;
// and the metadata builders that placeholders, block and loop headers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "btagent/BTAgentEventService.pb.h"
#include "btagent/BTAgentSessionService.pb.h"
#include "corvalt-agent/internal/stepresult/entity.h"
#include "corvalt-agent/internal/stepresult/env.h"
#include "corvalt-agent/internal/stepresult/record.h"
#include "foundation/log/log.h"

namespace corvalt::agent::stepresult {

// What the streamer hands to the mapping.
struct MappingSettings {
  int64_t test_case_result_id = 0;
  int64_t env_run_id = 0;
  std::optional<int64_t> global_step_time_out_sec;
  std::optional<bool> enforce_time_out;
  const log::Logger* logger = nullptr;  // optional
  const Env* env = nullptr;             // uuid source; the system's when absent
};

// The runner node of an event: the node fields of the event data copied over.
btagent::NDJSONNode EventDataToNode(const btagent::ExecutionEventData& data);

// The row of a completed node; none for no node, or without a definition for node types other
// than "Step" and "APIStep".
std::optional<TestCaseStepResult> MapNDJSONNodeToStepResultWithEntity(
    const btagent::NDJSONNode* node, const StepEntityLite* entity, const MappingSettings& settings);

Metadata BuildMetadata(const btagent::NDJSONNode& node, const StepEntityLite& entity);
// None when the node has neither a description nor a type.
std::optional<Metadata> BuildMinimalMetadata(const btagent::NDJSONNode& node);
// The definition as a test step with `action`; without a definition only the action.
TestStep NewTestStepFromEntity(const StepEntityLite* entity, std::string_view action);
void SetLoopMetadata(Metadata& metadata, const StepEntityLite& entity);
// The FOR loop conditions with the test data profile's name added as "testDataName".
RawJSON ForLoopConditions(const StepEntityLite& entity);
bool ResolveIsGlobalTimeOutApplied(const StepEntityLite& entity, std::optional<bool> enforce);
void ApplyResolvedTimeout(TestCaseStepResult& row, const StepEntityLite& entity,
                          std::optional<int64_t> global_time_out, std::optional<bool> enforce);

std::optional<EpochMillis> ParseISOToEpochMillis(std::string_view text);
// The file name after the last slash of a URL without its query; empty when there is none.
std::string ExtractFilenameFromURL(std::string_view url);

}  // namespace corvalt::agent::stepresult
