// Which test data and element locators a step actually used: the data map with the used values
// laid over it, `testDataDetails` and `fieldDefinitionDetails`, built from the step definition
// and the runner's `test_data_json` and `elements_json` texts. Pure JSON transformations that
// never fail: input of an unexpected shape falls back to the input itself or to nothing.
//
// Encrypted test data: the resolved value of a field marked encrypted (by the runner's
// "__encryptedKeys__" or the data map's "isEncrypted") never leaves the process; such a field
// shows the text it was defined with, flagged as encrypted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvalt-agent/internal/stepresult/entity.h"
#include "corvalt-agent/internal/stepresult/record.h"

namespace corvalt::agent::stepresult {

// The definition's `dataMap` when non-empty, else the one inside its `stepDetails`, else empty.
RawJSON ResolveEntityDataMap(const StepEntityLite* entity);
// The `dataMap` of step details, without nulls and with its test-data keys renamed.
RawJSON ExtractDataMap(std::string_view step_details);
// A data map made from the runner's test data, for definitions without one.
RawJSON BuildDataMap(std::string_view test_data);
// The data map with the values the step used (and their types) laid over its entries.
RawJSON OverlayResolvedValues(std::string_view data_map, std::string_view test_data);
// One detail record per data field; none when the test data does not decode.
std::optional<RawMap> BuildTestDataDetails(std::string_view test_data, std::string_view data_map);
// The element definitions with the locators the runner resolved put in.
RawMap BuildFieldDefinitionDetails(const RawMap& definitions, std::string_view elements);

// Exposed for tests.
std::string StripJSONNulls(std::string_view text);
std::string ConvertTestDataKeys(std::string_view data_map);
std::string_view ConvertTestDataKey(std::string_view key);

}  // namespace corvalt::agent::stepresult
