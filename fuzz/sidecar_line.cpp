// Helpers' output: the lines the API-step sidecar prints until it announces its port
// ({"event":"listening","port":N}); a port is taken only from 1 to 65535.
#include <cstdlib>

#include "foundation/sidecar/sidecar.h"
#include "fuzz/input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvalt::fuzz::Input in(data, size);
  while (!in.empty()) {
    if (auto port = corvalt::sidecar::ParseListeningLine(in.Field())) {
      if (*port < 1 || *port > 65535) std::abort();
    }
  }
  return 0;
}
