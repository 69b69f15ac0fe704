#include "foundation/supervise/tail.h"

namespace corvalt::supervise {

void TailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  for (char c : data) {
    if (c == '\0') continue;
    if (c != '\n') {
      // A child that never ends its line must not make us grow: the rest of a long line goes.
      if (partial_.size() < kTailLineBytes) {
        partial_.push_back(c);
      } else if (c != '\r') {  // carriage returns before the newline are dropped anyway
        partial_cut_ = true;
      }
      continue;
    }
    std::string line = std::move(partial_);
    partial_.clear();
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (partial_cut_) line += kTailCutMark;
    partial_cut_ = false;
    if (line.empty()) continue;
    lines_.push_back(std::move(line));
    if (lines_.size() > max_) lines_.erase(lines_.begin());
  }
}

std::vector<std::string> TailBuffer::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out = lines_;
  if (partial_.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
    out.push_back(partial_cut_ ? partial_ + std::string(kTailCutMark) : partial_);
  }
  return out;
}

}  // namespace corvalt::supervise
