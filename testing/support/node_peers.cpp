#include "testing/support/node_peers.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/os/file.h"
#include "foundation/os/process.h"

namespace corvalt::testing {

namespace {

std::string PeersDir() {
  if (const char* dir = std::getenv("CORVALT_SOURCE_DIR"))
    return std::string(dir) + "/testing/node";
  return CORVALT_NODE_PEERS_DIR;
}

constexpr char kInstallHint[] = "(scripts/install-deps installs the peers)";

// Looks for node on PATH and for each package of package.json in node_modules, as node's own
// resolution would find it. Importing the packages in node instead cost about two CPU-seconds
// per test program (one of the packages alone more than one), paid again by every test that
// starts a peer, since CTest runs each test in a process of its own.
Status Check() {
  if (auto node = os::CheckProgram("node"); !node)
    return Failf("node peer did not start: {}", node.error().Message());
  const std::filesystem::path dir = PeersDir();
  auto text = os::ReadFile(dir / "package.json", 1 << 20);
  if (!text) return Failf("node peer did not start: {}", text.error().Message());
  auto pkg = json::Parse(*text);
  if (!pkg || !pkg->is_object()) {
    return Failf("node peer did not start: {} is not a JSON object",
                 (dir / "package.json").string());
  }
  auto deps = pkg->find("dependencies");
  if (deps == pkg->end() || !deps->is_object()) return Ok();
  std::error_code ec;
  for (const auto& [name, version] : deps->items()) {
    if (!std::filesystem::is_regular_file(dir / "node_modules" / name / "package.json", ec))
      return Failf("node peer did not start: Cannot find package '{}' {}", name, kInstallHint);
  }
  return Ok();
}

}  // namespace

Status NodePeersReady() {
  static const Status status = Check();
  return status;
}

}  // namespace corvalt::testing
