#include <string>
#include <vector>

#include "corvalt-agent/cmd/agent/entry.h"

int main(int argc, char** argv) {
  return corvalt::agent::Main(std::vector<std::string>(argv + 1, argv + argc));
}
