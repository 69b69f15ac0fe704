// One cached download with the cloud client, for run.sh, which measures it from outside:
//   corvalt_download_bench URL DST CACHE_DIR
// Exits 0 when the download succeeded; prints the error otherwise.
#include <cstdio>

#include "corvalt-client/internal/httpclient/httpclient.h"

int main(int argc, char** argv) {
  using namespace corvalt;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL DST CACHE_DIR\n", argv[0]);
    return 2;
  }
  client::httpclient::Options o;
  o.headers.user_agent = "CorvaltAgent";
  o.proxy = [](std::string_view) -> Result<std::optional<std::string>> { return std::nullopt; };
  client::httpclient::Client c(std::move(o));
  auto st = c.DownloadFile(Context::Background(), argv[1], argv[2], argv[3]);
  if (!st) {
    std::fprintf(stderr, "download: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
