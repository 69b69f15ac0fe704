// ResponseRecorder: a ResponseWriter that keeps what a handler wrote, for tests of handlers
// and wrappers without a listener. It records every flush with the body length at that moment
// so that tests can check when data was pushed, and can run a hook on each flush.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/net/http.h"

namespace corvalt::net {

class ResponseRecorder final : public ResponseWriter {
 public:
  ResponseRecorder() = default;
  // Moves what was recorded (tests return recorders from helpers).
  ResponseRecorder(ResponseRecorder&& other) noexcept;

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Headers& Trailer() override { return trailer_; }
  bool HeaderWritten() const override;
  int StatusCode() const override;

  // The body written so far (safe to call from another thread while the handler runs).
  std::string Body() const;
  // The header as it was when it was written (later changes to Header() do not show here).
  Headers WrittenHeader() const;
  // Body lengths at each Flush call.
  std::vector<size_t> Flushes() const;

  // Runs after each Flush with the body written so far (outside the recorder's lock).
  void OnFlush(std::function<void(const std::string& body)> fn) { on_flush_ = std::move(fn); }

 private:
  mutable std::mutex mu_;
  Headers header_;
  Headers written_header_;
  Headers trailer_;
  int status_ = 0;
  std::string body_;
  std::vector<size_t> flushes_;
  std::function<void(const std::string&)> on_flush_;
};

}  // namespace corvalt::net
