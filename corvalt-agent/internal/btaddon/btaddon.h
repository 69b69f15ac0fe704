// Add-on bundles: the JavaScript add-ons that test steps and post-plan hooks call. This package
// turns the add-ons of a payload, and those found in step JSON, into entries; builds the
// manifest that goes with every import into the BT Runner; rewrites add-on steps so the runner
// finds the add-on's id and data on the step itself; and (downloader.h) downloads bundles into a
// shared on-disk cache whose size it keeps near a cap.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvalt-agent/internal/models/models.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::btaddon {

// What an add-on may use; each member is left out of JSON when empty or false.
using Permissions = models::Permissions;

// One add-on.
struct Entry {
  int64_t mervana_plugin_nlp_id = 0;
  std::string name;           // fully qualified name
  std::string classes_path;   // download URL of the bundle
  std::string modified_hash;  // version key of the bundle; names its cache folder
  std::vector<std::string> test_data_keys;
  std::vector<std::string> element_keys;
  std::vector<std::string> env_keys;
  std::vector<std::string> output_keys;  // runtime variables the add-on writes
  Permissions permissions;
};

// One add-on as the runner receives it in the manifest.
struct ManifestEntry {
  std::string name;
  std::vector<std::string> test_data_keys;
  std::vector<std::string> element_keys;
  std::vector<std::string> env_keys;
  std::vector<std::string> output_keys;
  std::string classes_path;
  std::string modified_hash;
  Permissions permissions;
};

// Member name: the add-on id in decimal. Empty stands for "no manifest".
using Manifest = std::map<std::string, ManifestEntry>;

// True when the classes path, up to its first "?", ends in ".mjs" (case matters): only such
// bundles run in the BT Runner; others belong to the Java runtime.
bool IsBundlePath(std::string_view classes_path);

Entry EntryFromEnv(const models::MervanaPluginNlpEntity& addon);

// The add-ons found in the steps and their nested steps ("iterationChildSteps", then
// "testCaseSteps", depth first), each once, in the order of first appearance. Steps or add-ons
// that cannot be read are logged (when a logger is given) and skipped.
std::vector<Entry> CollectFromSteps(const std::vector<std::string>& steps,
                                    const log::Logger* logger);

// A later entry with the same id replaces an earlier one.
Manifest BuildManifestMap(const std::vector<Entry>& entries);

// The manifest as the runner reads it: a compact object with the members in sorted order.
std::string EncodeManifest(const Manifest& manifest);
// One manifest entry's JSON form (four key lists always arrays, empty paths left out).
std::string EncodeManifestEntry(const ManifestEntry& entry);

struct RewriteResult {
  std::vector<std::string> steps;
  bool changed = false;
};

// Adds "mervanaPluginNlpId" and "mervanaPluginNlpData" to every add-on step (also in nested
// step lists). A changed step is re-encoded compactly with its members sorted; every other step
// keeps its exact text.
Result<RewriteResult> RewriteStepSlice(const std::vector<std::string>& steps);

}  // namespace corvalt::agent::btaddon
