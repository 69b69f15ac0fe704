// Extracts one zip archive into a target folder with provisioning's ExtractZip; run.sh times it.
#include <cstdio>

#include "corvalt-client/internal/provisioning/provisioning.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <archive.zip> <target>\n", argv[0]);
    return 2;
  }
  auto st = corvalt::client::provisioning::ExtractZip(argv[1], argv[2]);
  if (!st) {
    std::fprintf(stderr, "extract: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
