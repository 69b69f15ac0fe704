// One request in flight between the I/O side (a connection or an HTTP/2 stream, on an I/O
// thread) and the worker that runs the handler. The body travels from I/O to the worker through a
// bounded buffer; the response travels back as ordered parts, with a cap on what may be queued
// so that a streaming handler writes no faster than the client reads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/net/http.h"

namespace corvalt::net::internal {

// Called by a handler's thread before it waits for its connection (body bytes, room for output):
// a handler running on an I/O thread must let that thread's other connections go on first.
void HandlerWillWait();

// A piece of a response, in the order the handler produced it.
struct ResponsePart {
  bool has_head = false;  // status and headers go first, once
  int status = 0;
  Headers headers;
  std::string data;
  bool end = false;  // the handler returned; `trailers` are final
  Headers trailers;
  bool abort = false;  // the handler failed after its header left: reset the stream
};

// The I/O side of one request. Calls come from the worker thread and must not block.
class Transport {
 public:
  virtual ~Transport() = default;
  // Hands a part over for sending. Returns how many of its body bytes already reached the
  // socket (a transport may write at once when the connection is otherwise idle); the rest is
  // reported through Exchange::Sent as it leaves.
  virtual size_t SendPart(ResponsePart part) = 0;
  // The handler consumed `n` body bytes (0: it is waiting for the first bytes).
  virtual void BodyConsumed(size_t n) = 0;
};

class Exchange {
 public:
  // Above this many buffered body bytes the I/O side stops reading the body.
  static constexpr size_t kMaxBufferedBody = 256 * 1024;
  // A writing handler waits while more than this many response bytes are queued.
  static constexpr size_t kMaxUnsent = 256 * 1024;

  Exchange(Request request, std::function<void()> cancel, std::shared_ptr<Transport> transport);

  Request& request() { return request_; }
  Transport& transport() { return *transport_; }

  // ---- I/O side
  // Appends body bytes; returns what is buffered now.
  size_t PushBody(std::string chunk);
  // The body is complete (no error) or broken (error).
  void EndBody(std::optional<Error> err = std::nullopt);
  size_t BufferedBody();
  // The body has arrived whole (or broke): reading it never waits.
  bool BodyComplete();
  // Drops the buffered body (nobody reads it any more) and returns how many bytes were dropped
  // or read without being reported through Transport::BodyConsumed.
  size_t DiscardBody();
  // `n` queued response bytes left for the client.
  void Sent(size_t n);
  // The connection or stream is gone: reads and writes fail with `err`, the context is cancelled.
  void Abandon(const Error& err);

  // ---- worker side
  Result<size_t> ReadBody(char* buf, size_t n);
  // Counts `n` response bytes as queued (before they are handed to the transport); fails once
  // the exchange failed.
  Status Queued(size_t n);
  // Waits while too many response bytes are queued.
  Status WaitUnsent();
  std::optional<Error> Failed();
  void Cancel() { cancel_(); }

 private:
  Request request_;
  std::function<void()> cancel_;
  std::shared_ptr<Transport> transport_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> body_;
  size_t body_front_ = 0;  // bytes of body_.front() already read
  size_t buffered_ = 0;
  size_t unreported_ = 0;  // consumed bytes not yet reported to the transport
  bool body_done_ = false;
  bool asked_ = false;  // the transport knows the handler is waiting for the body
  std::optional<Error> body_err_;
  size_t unsent_ = 0;
  bool writer_waiting_ = false;
  std::optional<Error> failed_;
};

// The worker-side views of an exchange handed to the handler.
class ExchangeBodyReader final : public BodyReader {
 public:
  explicit ExchangeBodyReader(Exchange& ex) : ex_(ex) {}
  Result<size_t> Read(char* buf, size_t n) override { return ex_.ReadBody(buf, n); }

 private:
  Exchange& ex_;
};

class ExchangeResponseWriter final : public ResponseWriter {
 public:
  ExchangeResponseWriter(Exchange& ex, bool head_request) : ex_(ex), head_request_(head_request) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Headers& Trailer() override { return trailer_; }
  bool HeaderWritten() const override { return wrote_header_; }
  int StatusCode() const override { return status_; }

  // After the handler returned: sends what is left and ends the response.
  void Finish();
  // After the handler failed: a 500 when nothing was sent yet, else a reset.
  void Abort();
  bool HeadSent() const { return head_sent_; }

 private:
  static constexpr size_t kBufferSize = 32 * 1024;
  bool BodyAllowed() const;
  Status SendBuffered(bool end);

  Exchange& ex_;
  bool head_request_;
  Headers header_;
  Headers trailer_;
  Headers sent_header_;  // the header as it was when WriteHeader was called
  bool wrote_header_ = false;
  bool head_sent_ = false;
  int status_ = 0;
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::optional<Error> err_;
};

bool BodyAllowedForStatus(int status);

}  // namespace corvalt::net::internal
