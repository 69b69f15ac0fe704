// HTTP: the proxy's reading of one HTTP/1.x request from a raw stream (request line, absolute
// and CONNECT targets, header fields, transfer codings, Content-Length and chunked bodies). Some of
// the bytes come as the sniffed prefix, the rest from the stream in pieces of an input-chosen size.
#include <algorithm>
#include <array>

#include "foundation/net/rawconn.h"
#include "fuzz/input.h"

namespace {

namespace net = corvalt::net;

using corvalt::fuzz::Check;

class PieceConn final : public net::Conn {
 public:
  PieceConn(std::string_view data, size_t step) : data_(data), step_(std::max<size_t>(step, 1)) {}
  corvalt::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  corvalt::Status Write(std::string_view) override { return {}; }
  void SetDeadline(Clock::time_point) override {}
  void SetIdleTimeout(std::chrono::milliseconds) override {}
  void Close() override {}
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  std::string LocalAddr() const override { return "127.0.0.1:2"; }
  std::optional<net::SocketEnd> RemoteEnd() const override { return std::nullopt; }
  std::optional<net::SocketEnd> LocalEnd() const override { return std::nullopt; }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvalt::fuzz::Input in(data, size);
  size_t step = in.Byte() + 1;
  size_t prefix_len = in.Byte();
  std::string_view rest = in.Rest();
  prefix_len = std::min(prefix_len, rest.size());
  PieceConn conn(rest.substr(prefix_len), step);
  net::RawRequestLimits limits;
  limits.max_header_bytes = 4096;
  auto req = net::ReadRawRequest(conn, std::string(rest.substr(0, prefix_len)), limits);
  if (!req) return 0;
  Check(!req->method.empty());
  Check(req->version == 10 || req->version == 11);
  // A request read whole has one framing: a transfer coding only on HTTP/1.1, and never beside
  // a Content-Length that another reader could take instead.
  if (req->headers.Has("Transfer-Encoding")) Check(req->version == 11 && req->content_length < 0);
  if (req->body) {
    std::array<char, 61> buf;
    size_t total = 0;
    while (true) {
      auto got = req->body->Read(buf.data(), buf.size());
      if (!got || *got == 0) break;
      Check(*got <= buf.size());
      total += *got;
      Check(total <= size);
    }
    if (req->content_length >= 0) Check(total <= static_cast<size_t>(req->content_length));
  }
  return 0;
}
