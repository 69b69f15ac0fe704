#include "foundation/net/internal/transfer_coding.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace corvalt::net::internal {

namespace {

struct Coding {
  std::string_view name;
  bool has_params = false;
};

bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Takes the quoted string that starts at `v[i]` (a '"'); false when it is not one.
bool SkipQuotedString(std::string_view v, size_t& i) {
  ++i;
  while (i < v.size()) {
    auto c = static_cast<unsigned char>(v[i++]);
    if (c == '"') return true;
    if (c == '\\') {
      if (i == v.size()) return false;
      c = static_cast<unsigned char>(v[i++]);
      if (c != '\t' && c < ' ') return false;
      if (c == 0x7f) return false;
      continue;
    }
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return false;
}

// Appends the codings one field value lists to `out`: elements separated by commas with optional
// white space around them, empty ones allowed; each a token, with optional parameters
// (";name=value", the value a token or a quoted string). False when the value is no such list.
bool ParseCodings(std::string_view v, std::vector<Coding>& out) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < v.size() && IsTokenChar(static_cast<unsigned char>(v[i]))) ++i;
    return v.substr(start, i - start);
  };
  for (;;) {
    skip_space();
    if (i == v.size()) return true;
    if (v[i] == ',') {
      ++i;
      continue;
    }
    Coding coding{token()};
    if (coding.name.empty()) return false;
    for (;;) {
      skip_space();
      if (i == v.size() || v[i] != ';') break;
      ++i;
      skip_space();
      if (token().empty()) return false;
      skip_space();
      if (i == v.size() || v[i] != '=') return false;
      ++i;
      skip_space();
      if (i < v.size() && v[i] == '"') {
        if (!SkipQuotedString(v, i)) return false;
      } else if (token().empty()) {
        return false;
      }
      coding.has_params = true;
    }
    out.push_back(coding);
    if (i == v.size()) return true;
    if (v[i] != ',') return false;
    ++i;
  }
}

}  // namespace

TransferCoding JudgeTransferCoding(const Headers& fields, int version) {
  std::vector<Coding> codings;
  bool present = false;
  for (const auto& f : fields) {
    if (!EqualFold(f.name, "Transfer-Encoding")) continue;
    present = true;
    if (!ParseCodings(f.value, codings)) return TransferCoding::kBadFraming;
  }
  if (!present) return TransferCoding::kNone;
  // HTTP/1.0 has no transfer codings: a 1.0 request that names one was framed by a sender that
  // does not agree with us on where its body ends. With Content-Length as well, the two fields
  // would tell different ends to readers that take one or the other.
  if (version < 11 || fields.Has("Content-Length") || codings.empty()) {
    return TransferCoding::kBadFraming;
  }
  auto is_chunked = [](const Coding& c) { return EqualFold(c.name, "chunked"); };
  // Only a final "chunked" tells where the body ends; applied twice, or with parameters (it has
  // none), the sender means something we do not know.
  if (std::count_if(codings.begin(), codings.end(), is_chunked) != 1 ||
      !is_chunked(codings.back()) || codings.back().has_params) {
    return TransferCoding::kBadFraming;
  }
  if (codings.size() > 1) return TransferCoding::kNotImplemented;
  return TransferCoding::kChunked;
}

}  // namespace corvalt::net::internal
