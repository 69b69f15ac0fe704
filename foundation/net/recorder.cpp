/*
 * Keeps a handler's output in memory under one mutex: the first status freezes a copy of the
 * header, writes append to one body, and each flush records the body length before running the
 * hook.
 */
#include "foundation/net/recorder.h"

namespace corvalt::net {

ResponseRecorder::ResponseRecorder(ResponseRecorder&& other) noexcept {
  std::lock_guard lock(other.mu_);
  header_ = std::move(other.header_);
  written_header_ = std::move(other.written_header_);
  trailer_ = std::move(other.trailer_);
  status_ = other.status_;
  body_ = std::move(other.body_);
  flushes_ = std::move(other.flushes_);
  on_flush_ = std::move(other.on_flush_);
}

void ResponseRecorder::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  // The first status wins; a repeat changes neither it nor the header copy.
  if (status_ != 0) return;
  status_ = status;
  written_header_ = header_;
}

Status ResponseRecorder::Write(std::string_view data) {
  // Implies status 200 unless one is set. WriteHeader locks mu_ itself, so it must return before
  // the lock below.
  WriteHeader(200);
  std::lock_guard lock(mu_);
  body_.append(data);
  return Ok();
}

Status ResponseRecorder::Flush() {
  WriteHeader(200);
  std::string body;
  {
    std::lock_guard lock(mu_);
    flushes_.push_back(body_.size());
    body = body_;
  }
  // Runs unlocked on a copy, so the hook may call Body() without deadlock.
  if (on_flush_) on_flush_(body);
  return Ok();
}

bool ResponseRecorder::HeaderWritten() const {
  std::lock_guard lock(mu_);
  return status_ != 0;
}

int ResponseRecorder::StatusCode() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::string ResponseRecorder::Body() const {
  std::lock_guard lock(mu_);
  return body_;
}

Headers ResponseRecorder::WrittenHeader() const {
  std::lock_guard lock(mu_);
  return written_header_;
}

std::vector<size_t> ResponseRecorder::Flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

}  // namespace corvalt::net
