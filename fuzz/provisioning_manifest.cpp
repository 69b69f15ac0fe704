// A provisioning manifest as the machine agent resolves it: the version and this platform's
// artifact of a release manifest (JSON read through the client's bounded reader), its address
// moved to the asset proxy when it lies on the static-asset host.
#include "corvalt-client/internal/provisioning/provisioning.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "fuzz/input.h"

namespace {

using namespace corvalt::client;

using corvalt::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvalt::fuzz::Input in(data, size);
  provisioning::Asset asset;
  asset.Name = "nuvo";
  asset.AssetProxyURL = std::string(in.Field());
  std::string_view body = in.Rest();
  auto doc = corvalt::json::Parse(body);
  if (!doc) return 0;
  auto r = provisioning::ResolveManifest(*doc, asset, "https://static-assets.example/m.json");
  if (r) {
    Check(!r->version.empty() && !r->url.empty());
    (void)provisioning::ToProxiedURL(r->url, asset.AssetProxyURL);
  }
  return 0;
}
