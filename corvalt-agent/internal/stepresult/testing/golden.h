// The hand-written step-result documents in stepresult/testdata/golden, as every test that
// compares against them reads them: the fixture files, and rendered documents brought to the
// fixtures' naming of uuids.
#pragma once

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "foundation/json/nlohmann.h"
namespace corvalt::agent::stepresult::golden {

// The folder of the fixtures, under CORVALT_SOURCE_DIR (else the working folder).
std::filesystem::path Dir();
// The fixture "<name>.json"; a missing or broken file gives a discarded value.
nlohmann::json Load(const std::string& name);

// Uuids from the test environment's generator ("gen-<n>-0000-4000-8000-000000000000").
const std::regex& GeneratedUuids();
// Uuids from the system's own generator (a program run).
const std::regex& RandomUuids();

// Replaces every match of `uuids` in the strings of `v` (also inside texts such as
// "<uuid>.jpg") by "uuid-N", numbered by first appearance: document order, depth first, members
// in record order. `names` carries the numbering across documents.
void NormaliseUuids(nlohmann::ordered_json& v, std::map<std::string, std::string>& names,
                    const std::regex& uuids);

}  // namespace corvalt::agent::stepresult::golden
