// Helpers for fuzz entry functions: taking selector bytes and fields off the front of an input,
// and a body that hands out its bytes in pieces of input-chosen sizes (readers must cope with
// any split).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/net/http.h"

namespace corvalt::fuzz {

// A broken property ends the run the way the fuzzer and the replay program both report.
inline void Check(bool ok) {
  if (!ok) std::abort();
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  // The next byte, 0 once the input is used up.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  bool Bool() { return (Byte() & 1) != 0; }
  // The text up to the next `sep` (which is dropped), or the rest when there is none.
  std::string_view Field(std::string_view sep = "\n") {
    auto at = rest_.find(sep);
    std::string_view out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + sep.size());
    return out;
  }
  std::string_view Rest() {
    std::string_view out = rest_;
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

// A body that returns at most `step` bytes per read (1 to 256), so that every way a reader's
// buffer can be split is reached.
class PieceBodyReader final : public net::BodyReader {
 public:
  PieceBodyReader(std::string_view data, size_t step)
      : data_(data), step_(std::max<size_t>(step, 1)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace corvalt::fuzz
