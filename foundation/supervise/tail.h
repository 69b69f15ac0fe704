// The bounded tail of a child's output that a supervisor keeps for its logs and errors.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvalt::supervise {

// The most bytes of one line the tail keeps; the rest of a longer line is dropped and the line
// ends in kTailCutMark.
inline constexpr size_t kTailLineBytes = 2048;
inline constexpr std::string_view kTailCutMark = " [line cut]";

// The last lines of a child's output, each cut to kTailLineBytes. NUL bytes are dropped (so
// UTF-16 output of ASCII text reads as plain text), trailing carriage returns removed and empty
// lines skipped. Safe for one writer and any number of readers at once.
class TailBuffer {
 public:
  explicit TailBuffer(size_t max) : max_(max) {}
  void Write(std::string_view data);
  // The complete lines, oldest first, then the unfinished one when it holds more than blanks.
  std::vector<std::string> Snapshot() const;

 private:
  const size_t max_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool partial_cut_ = false;  // bytes of the unfinished line were dropped
};

}  // namespace corvalt::supervise
