#include "testing/support/node_peers.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "foundation/os/process.h"
#include "testing/support/run_program.h"

namespace corvalt::testing {

namespace {

// Imports every dependency of the peers' package.json from its folder, as the peers do.
constexpr char kCheck[] = R"(
import { readFileSync } from "node:fs";
const pkg = JSON.parse(readFileSync("package.json", "utf8"));
for (const name of Object.keys(pkg.dependencies ?? {})) await import(name);
)";

std::string PeersDir() {
  if (const char* dir = std::getenv("CORVALT_SOURCE_DIR"))
    return std::string(dir) + "/testing/node";
  return CORVALT_NODE_PEERS_DIR;
}

Status Check() {
  os::ProcessOptions opts;
  opts.program = "node";
  opts.args = {"--input-type=module", "-e", kCheck};
  opts.dir = PeersDir();
  auto out = RunProgram(opts, std::chrono::seconds(60));
  if (!out) return Failf("node peer did not start: {}", out.error().Message());
  if (out->status.Success()) return Ok();
  std::string reason = NodeFailureReason(out->err);
  if (reason.empty()) reason = "node " + out->status.String();
  return Failf("node peer did not start: {} (scripts/install-deps installs the peers)", reason);
}

}  // namespace

std::string NodeFailureReason(std::string_view text) {
  std::string_view last;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.find("Cannot find") != std::string_view::npos || line.starts_with("Error")) {
      // "Error [ERR_MODULE_NOT_FOUND]: Cannot find package ..." reads better without the class.
      if (auto colon = line.find(": "); line.starts_with("Error") && colon != line.npos) {
        line.remove_prefix(colon + 2);
      }
      return std::string(line);
    }
    last = line;
  }
  return std::string(last);
}

Status NodePeersReady() {
  static const Status status = Check();
  return status;
}

}  // namespace corvalt::testing
