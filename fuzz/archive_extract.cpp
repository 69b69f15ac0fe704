// An asset archive's entry list through the provisioning extractor, into a temporary folder: the
// input is the archive. Whatever it holds, nothing may be written outside the target folder, no
// link left in it may lead outside it, and the bytes written stay within the limits.
#include <filesystem>
#include <fstream>

#include "corvalt-client/internal/provisioning/provisioning.h"
#include "fuzz/input.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace corvalt::client;

using corvalt::fuzz::Check;

bool Inside(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A folder of its own for each input, gone with all the input left in it when the input is
  // done: a fuzzer's millions of inputs leave nothing behind.
  const corvalt::testing::TempDir dir("corvalt-fuzz-extract");
  const fs::path& root = dir;
  fs::create_directories(root / "outside");
  const fs::path archive = root / "asset.zip";
  const fs::path target = root / "install" / "tool";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  provisioning::ExtractLimits limits;
  limits.max_bytes = 1 << 20;
  limits.ratio = 200;
  auto st = provisioning::ExtractZip(archive.string(), target.string(), limits);
  std::error_code ec;
  // Nothing beside the target: the root holds the archive, the install folder and "outside".
  for (const auto& e : fs::directory_iterator(root, ec)) {
    auto name = e.path().filename();
    Check(name == "asset.zip" || name == "install" || name == "outside");
  }
  Check(fs::is_empty(root / "outside", ec));
  if (st) {
    uint64_t total = 0;
    const fs::path real_target = fs::canonical(target, ec);
    for (auto it = fs::recursive_directory_iterator(target, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      if (it->is_symlink(ec)) {
        auto resolved = fs::weakly_canonical(p, ec);
        Check(!ec && Inside(resolved, real_target));
      } else if (it->is_regular_file(ec)) {
        total += fs::file_size(p, ec);
      }
    }
    Check(total <= limits.max_bytes);
  }
  return 0;
}
