#include "foundation/net/internal/exchange.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "foundation/net/server.h"

namespace corvalt::net::internal {

namespace {

// Consumption is reported in batches: every report is a hop to the I/O thread (and for HTTP/2
// may become a WINDOW_UPDATE frame).
constexpr size_t kReportBatch = 16 * 1024;

}  // namespace

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

Exchange::Exchange(Request request, std::function<void()> cancel,
                   std::shared_ptr<Transport> transport)
    : request_(std::move(request)), cancel_(std::move(cancel)), transport_(std::move(transport)) {}

size_t Exchange::PushBody(std::string chunk) {
  std::lock_guard lock(mu_);
  buffered_ += chunk.size();
  body_.push_back(std::move(chunk));
  cv_.notify_all();
  return buffered_;
}

void Exchange::EndBody(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (body_done_ || body_err_) return;
  if (err) {
    body_err_ = std::move(err);
  } else {
    body_done_ = true;
  }
  cv_.notify_all();
}

size_t Exchange::BufferedBody() {
  std::lock_guard lock(mu_);
  return buffered_;
}

bool Exchange::BodyComplete() {
  std::lock_guard lock(mu_);
  return body_done_ || body_err_.has_value() || failed_.has_value();
}

size_t Exchange::DiscardBody() {
  std::lock_guard lock(mu_);
  // Bytes the handler read but whose consumption is not reported yet count too: their credit
  // would otherwise never come back.
  size_t n = buffered_ + unreported_;
  body_.clear();
  body_front_ = 0;
  buffered_ = 0;
  unreported_ = 0;
  return n;
}

void Exchange::Sent(size_t n) {
  std::lock_guard lock(mu_);
  unsent_ -= std::min(n, unsent_);
  if (writer_waiting_ && unsent_ <= kMaxUnsent) cv_.notify_all();
}

void Exchange::Abandon(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
    failed_ = err;
    if (!body_done_ && !body_err_) body_err_ = err;
    cv_.notify_all();
  }
  cancel_();
}

Result<size_t> Exchange::ReadBody(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  std::unique_lock lock(mu_);
  for (;;) {
    if (buffered_ > 0) {
      size_t k = 0;
      while (k < n && !body_.empty()) {
        const std::string& front = body_.front();
        size_t take = std::min(n - k, front.size() - body_front_);
        std::memcpy(buf + k, front.data() + body_front_, take);
        k += take;
        body_front_ += take;
        if (body_front_ == front.size()) {
          body_.pop_front();
          body_front_ = 0;
        }
      }
      buffered_ -= k;
      unreported_ += k;
      size_t report = 0;
      if (unreported_ >= kReportBatch || buffered_ == 0) std::swap(report, unreported_);
      lock.unlock();
      if (report > 0) transport_->BodyConsumed(report);
      return k;
    }
    if (body_done_) return size_t{0};
    if (body_err_) return Fail(*body_err_);
    if (!asked_) {
      // The first wait tells the transport that the handler wants the body: an HTTP/1.1
      // client that sent "Expect: 100-continue" gets its go-ahead only now.
      asked_ = true;
      lock.unlock();
      transport_->BodyConsumed(0);
      lock.lock();
      continue;
    }
    lock.unlock();
    HandlerWillWait();
    lock.lock();
    if (buffered_ > 0 || body_done_ || body_err_) continue;
    cv_.wait(lock);
  }
}

Status Exchange::Queued(size_t n) {
  std::lock_guard lock(mu_);
  if (failed_) return Fail(*failed_);
  unsent_ += n;
  return Ok();
}

Status Exchange::WaitUnsent() {
  std::unique_lock lock(mu_);
  if (!failed_ && unsent_ > kMaxUnsent) {
    lock.unlock();
    HandlerWillWait();
    lock.lock();
  }
  while (!failed_ && unsent_ > kMaxUnsent) {
    writer_waiting_ = true;
    cv_.wait(lock);
  }
  writer_waiting_ = false;
  if (failed_) return Fail(*failed_);
  return Ok();
}

std::optional<Error> Exchange::Failed() {
  std::lock_guard lock(mu_);
  return failed_;
}

bool ExchangeResponseWriter::BodyAllowed() const {
  return !head_request_ && BodyAllowedForStatus(status_);
}

void ExchangeResponseWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  // Interim responses are not offered to handlers; the server sends "100 Continue" itself.
  if (status >= 100 && status <= 199 && status != 101) return;
  if (status < 100 || status > 999) status = 500;
  wrote_header_ = true;
  status_ = status;
  sent_header_ = header_;
  if (auto cl = sent_header_.Get("Content-Length")) {
    int64_t v = -1;
    auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (ec == std::errc() && ptr == cl->data() + cl->size() && v >= 0) {
      declared_length_ = v;
    } else {
      sent_header_.Del("Content-Length");
    }
  }
}

Status ExchangeResponseWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  if (err_) return Fail(*err_);
  if (!BodyAllowed()) {
    if (head_request_) {
      // A HEAD answer counts the bytes the GET would have sent, for its Content-Length.
      written_ += static_cast<int64_t>(data.size());
      return Ok();
    }
    return Fail(kErrBodyNotAllowed);
  }
  if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_) {
    return Fail(kErrContentLength);
  }
  written_ += static_cast<int64_t>(data.size());
  buf_.append(data);
  if (buf_.size() >= kBufferSize) return SendBuffered(false);
  return Ok();
}

Status ExchangeResponseWriter::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (err_) return Fail(*err_);
  return SendBuffered(false);
}

Status ExchangeResponseWriter::SendBuffered(bool end) {
  ResponsePart part;
  if (!head_sent_) {
    part.has_head = true;
    part.status = status_;
    part.headers = std::move(sent_header_);
    head_sent_ = true;
  }
  part.data = std::move(buf_);
  buf_.clear();
  size_t n = part.data.size();
  part.end = end;
  if (end) part.trailers = std::move(trailer_);
  if (auto st = ex_.Queued(n); !st) {
    err_ = st.error();
    return st;
  }
  if (size_t sent = ex_.transport().SendPart(std::move(part)); sent > 0) ex_.Sent(sent);
  // The end is not waited for: the worker is free as soon as the response is queued.
  if (end) return Ok();
  auto st = ex_.WaitUnsent();
  if (!st) err_ = st.error();
  return st;
}

void ExchangeResponseWriter::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (err_) return;
  if (!head_sent_ && !sent_header_.Has("Content-Length") &&
      !sent_header_.Has("Transfer-Encoding") && trailer_.Empty() && BodyAllowedForStatus(status_) &&
      (!head_request_ || written_ > 0)) {
    // The whole body is known: send it with its length rather than chunked.
    sent_header_.Set("Content-Length", std::to_string(written_));
  }
  (void)SendBuffered(true);
}

void ExchangeResponseWriter::Abort() {
  if (err_) return;
  err_ = kErrConnClosed;
  ResponsePart part;
  part.abort = true;
  part.end = true;
  ex_.transport().SendPart(std::move(part));
}

}  // namespace corvalt::net::internal
