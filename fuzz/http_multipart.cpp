// HTTP: the multipart reader. The boundary comes from a Content-Type taken from the input, the
// body from the rest, read in pieces of an input-chosen size, once part by part and once as a
// whole form within small limits (files spill to a temporary folder).
#include <array>
#include <filesystem>

#include "foundation/net/multipart.h"
#include "fuzz/input.h"
#include "testing/support/temp_dir.h"

namespace {

namespace net = corvalt::net;

using corvalt::fuzz::Check;

// Removed with what was spilled into it when the program ends.
const std::filesystem::path& SpillDir() {
  static const corvalt::testing::TempDir dir("corvalt-fuzz-multipart");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvalt::fuzz::Input in(data, size);
  size_t step = in.Byte() + 1;
  std::string content_type(in.Field());
  std::string_view body = in.Rest();
  auto boundary = net::MultipartBoundary(content_type);
  if (!boundary) return 0;

  {
    corvalt::fuzz::PieceBodyReader reader(body, step);
    net::MultipartReader parts(reader, *boundary, 1024);
    std::array<char, 97> buf;
    for (int n = 0; n < 64; ++n) {
      auto part = parts.NextPart();
      if (!part || !*part) break;
      size_t total = 0;
      while (true) {
        auto got = parts.Read(buf.data(), buf.size());
        if (!got || *got == 0) break;
        Check(*got <= buf.size());
        total += *got;
        Check(total <= body.size());
      }
    }
  }

  net::MultipartLimits limits;
  limits.max_memory = 64;
  limits.max_total = 1 << 16;
  limits.max_parts = 16;
  limits.max_header_bytes = 512;
  limits.temp_dir = SpillDir();
  corvalt::fuzz::PieceBodyReader reader(body, step);
  if (auto form = net::ReadMultipartForm(reader, *boundary, limits)) {
    Check(form->values.size() + form->files.size() <= limits.max_parts);
    for (const auto& f : form->files) {
      auto content = f.ReadAll();
      Check(content.has_value() && static_cast<int64_t>(content->size()) == f.size);
      Check(f.filename.find('/') == std::string::npos);
    }
  }
  return 0;
}
