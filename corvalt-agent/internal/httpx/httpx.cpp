#include "corvalt-agent/internal/httpx/httpx.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include "foundation/base/context.h"
#include "foundation/os/memory.h"

namespace corvalt::agent::httpx {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Describe(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (std::isprint(static_cast<unsigned char>(c))) return std::string("'") + c + "'";
  return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
}

// Finds where the JSON value starting at `pos` ends, by its brackets and strings; the value's
// validity is checked separately.
Result<size_t> ValueEnd(std::string_view text, size_t pos) {
  char first = text[pos];
  if (first == '{' || first == '[') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return Failf("unexpected EOF");
  }
  if (first == '"') {
    for (size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return Failf("unexpected EOF");
  }
  if (first == '-' || std::isdigit(static_cast<unsigned char>(first)) ||
      std::isalpha(static_cast<unsigned char>(first))) {
    size_t i = pos;
    while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
           text[i] != ']' && text[i] != '{' && text[i] != '[' && text[i] != '"') {
      ++i;
    }
    return i;
  }
  return Failf("invalid character {} looking for beginning of value", Describe(first));
}

}  // namespace

bool RequireMethod(net::ResponseWriter& w, const net::Request& req, std::string_view method) {
  if (req.method == method) return true;
  net::WriteError(w, "method not allowed", 405);
  return false;
}

void WriteJSON(net::ResponseWriter& w, int status,
               const std::function<void(json::Writer&)>& encode) {
  json::Writer writer;
  encode(writer);
  auto text = writer.Finish();
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // An encoding failure leaves the reply without a body: the status has been decided already.
  if (text) (void)w.Write(*text + "\n");
}

void WriteJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  WriteJSON(w, status, [&](json::Writer& jw) { jw.Value(value); });
}

const Error kErrBodyBudget = Error::New("http: request bodies over the server's memory budget");

bool BodyBudget::Take(size_t n) {
  size_t held = held_.load();
  do {
    if (n > total_ || held > total_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

BodyBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), size_(std::exchange(other.size_, 0)) {}

BodyBudget::Reservation& BodyBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

BodyBudget::Reservation::~Reservation() { Release(); }

bool BodyBudget::Reservation::Grow(size_t n) {
  if (budget_ != nullptr && !budget_->Take(n)) return false;
  size_ += n;
  return true;
}

void BodyBudget::Reservation::Release() {
  const size_t size = std::exchange(size_, 0);
  // A share of no budget belongs to a read whose caller keeps the body: nothing is freed yet.
  if (budget_ == nullptr) return;
  budget_->held_.fetch_sub(size);
  if (size >= kReleaseMemoryFrom) os::ReleaseFreeMemory();
}

Result<std::string_view> FirstJSONValue(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  if (pos == text.size()) return Failf("EOF");
  auto end = ValueEnd(text, pos);
  if (!end) return Fail(end.error());
  std::string_view value = text.substr(pos, *end - pos);
  // The validator names the first bad character or the depth limit without building anything,
  // whatever the body holds.
  if (auto st = json::Validate(value); !st) return Fail(st.error());
  return value;
}

namespace {

// Reads the whole body into one buffer, taking its memory from `hold` first: the announced
// length at once, otherwise each time the buffer has to grow (its capacity, as that is what it
// holds).
Result<std::string> ReadBody(net::Request& req, size_t limit, BodyBudget::Reservation& hold) {
  std::string out;
  // The bytes the buffer may hold before it has to grow: what was taken from the budget.
  size_t room = 0;
  // A fresh buffer of exactly `size` bytes: the string's own growth could round it up past
  // what the budget gave.
  auto resize_buffer = [&out, &room](size_t size) {
    std::string bigger;
    bigger.reserve(size);
    bigger.append(out);
    out.swap(bigger);
    room = size;
  };
  if (req.content_length > 0) {
    const auto announced = static_cast<uint64_t>(req.content_length);
    if (announced > limit) return Fail(net::kErrBodyTooLarge);
    if (!hold.Grow(announced)) return Fail(kErrBodyBudget);
    resize_buffer(announced);
  }
  // Reads go in pieces of up to kChunk into the buffer; an unannounced body's buffer starts at
  // kFirstStep, so that a small body takes a small share of the budget.
  constexpr size_t kChunk = 64 << 10;
  constexpr size_t kFirstStep = 4 << 10;
  for (;;) {
    if (out.size() == room) {
      // The buffer is full (an announced length is reached, or the body goes on): one byte tells
      // whether it needs to grow at all before it doubles, as the string would, within the limit.
      char next;
      auto n = req.body->Read(&next, 1);
      if (!n) return Fail(n.error());
      if (*n == 0) return out;
      if (out.size() + 1 > limit) return Fail(net::kErrBodyTooLarge);
      const size_t want = std::min(std::max(out.size() + kFirstStep, room * 2), limit);
      if (want > hold.Size() && !hold.Grow(want - hold.Size())) return Fail(kErrBodyBudget);
      resize_buffer(want);
      out.push_back(next);
      continue;
    }
    const size_t at = out.size();
    out.resize(std::min(room, at + kChunk));
    auto n = req.body->Read(out.data() + at, out.size() - at);
    if (!n) return Fail(n.error());
    out.resize(at + *n);
    if (*n == 0) return out;
  }
}

}  // namespace

Result<std::string> ReadFirstJSONValue(net::Request& req, size_t limit,
                                       BodyBudget::Reservation* hold) {
  if (req.body == nullptr) return Failf("EOF");
  BodyBudget::Reservation unbounded;
  auto body = ReadBody(req, limit, hold != nullptr ? *hold : unbounded);
  if (!body) return Fail(body.error());
  auto value = FirstJSONValue(*body);
  if (!value) return Fail(value.error());
  // The value is cut out of the body's own buffer rather than copied.
  const size_t begin = static_cast<size_t>(value->data() - body->data());
  const size_t length = value->size();
  body->resize(begin + length);
  body->erase(0, begin);
  return std::move(*body);
}

CopyResult CopyBody(net::ResponseWriter& w, net::BodyReader& body) {
  CopyResult out;
  std::string buf(32 << 10, '\0');
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) {
      out.error = Error::Wrap(n.error(), "read upstream body");
      return out;
    }
    if (*n == 0) return out;
    if (auto st = w.Write(std::string_view(buf.data(), *n)); !st) {
      out.error = Error::Wrap(st.error(), "write reply");
      return out;
    }
    out.bytes += static_cast<int64_t>(*n);
    if (auto st = w.Flush(); !st) {
      out.error = Error::Wrap(st.error(), "write reply");
      return out;
    }
  }
}

namespace {

// Lends the runner's body to the outgoing request: the request it belongs to outlives the call,
// so nothing is freed here.
std::shared_ptr<net::BodyReader> Borrow(net::BodyReader* body) {
  return std::shared_ptr<net::BodyReader>(body, [](net::BodyReader*) {});
}

}  // namespace

PassThroughResult ForwardToWebapp(net::Client& http, const log::Logger& logger,
                                  const PassThrough& call, net::ResponseWriter& w) {
  PassThroughResult out;
  auto deadline = Context::Background().WithTimeout(call.deadline);
  if (!call.url.starts_with("http://") && !call.url.starts_with("https://")) {
    logger.Error(std::string(call.create_failed_message), log::String("url", call.url),
                 log::String("error", "unsupported protocol scheme"));
    net::WriteError(w, "proxy error", 500);
    deadline.cancel();
    return out;
  }
  net::ClientRequest r;
  r.method = call.method;
  r.url = call.url;
  if (call.body != nullptr) r.body = net::RequestBody::Stream(Borrow(call.body), -1);
  if (!call.content_type.empty()) r.headers.Set("Content-Type", call.content_type);
  if (!call.auth_token.empty()) r.headers.Set("Authorization", "Bearer " + call.auth_token);
  if (call.before_send) call.before_send();
  auto resp = http.Do(deadline.ctx, std::move(r));
  if (!resp) {
    logger.Error(std::string(call.request_failed_message), log::String("url", call.url),
                 log::Err(resp.error()));
    net::WriteError(w, "proxy error", 502);
    deadline.cancel();
    return out;
  }
  out.answered = true;
  out.status = resp->status;
  out.content_type = resp->headers.GetOr("Content-Type");
  if (call.reply_content_type) {
    w.Header().Set("Content-Type", *call.reply_content_type);
  } else if (auto type = resp->headers.Get("Content-Type");
             type && !(type->empty() && call.skip_empty_reply_type)) {
    w.Header().Set("Content-Type", *type);
  }
  w.WriteHeader(resp->status);
  out.copied = CopyBody(w, resp->Body());
  deadline.cancel();
  return out;
}

}  // namespace corvalt::agent::httpx
