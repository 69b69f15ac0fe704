// Whether the Node.js test peers can start: `node` itself and the npm packages of testing/node
// (installed by scripts/install-deps), which the fake BT Runner and the interop peers load.
#pragma once

#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace corvalt::testing {

// Ok when node runs and every package named in testing/node/package.json loads. Otherwise the
// error carries node's own reason: "node peer did not start: Cannot find package
// '@bufbuild/protobuf' imported from ...". Checked once per test program. A fixture whose peers
// need the packages asserts this in SetUp, so a missing install fails every test with the reason
// instead of failing them one by one on a peer that never answered.
Status NodePeersReady();

// The line of a Node program's error output that says why it failed ("Error: Cannot find
// module ..."), else its last non-empty line; empty when there is none.
std::string NodeFailureReason(std::string_view stderr_text);

}  // namespace corvalt::testing
