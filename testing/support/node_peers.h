// Whether the Node.js test peers can start: `node` itself and the npm packages of testing/node
// (installed by scripts/install-deps), which the fake BT Runner and the interop peers load.
#pragma once

#include "foundation/base/error.h"

namespace corvalt::testing {

// Ok when node is on PATH and every package named in testing/node/package.json is installed in
// its node_modules. Otherwise the error says which is missing: "node peer did not start: Cannot
// find package '@bufbuild/protobuf' (scripts/install-deps installs the peers)". Checked once per
// test program, without starting node. A fixture whose peers need the packages asserts this in
// SetUp, so a missing install fails every test with the reason instead of failing them one by
// one on a peer that never answered.
Status NodePeersReady();

}  // namespace corvalt::testing
