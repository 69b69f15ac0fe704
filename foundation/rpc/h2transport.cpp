/*
 * Adapts the HTTP/2 client to the HttpTransport interface. Do moves the request's url, headers and
 * body into an H2Request and wraps the reply, so a caller deals with the base classes alone.
 */
#include "foundation/rpc/h2transport.h"

namespace corvalt::rpc {

namespace {

class Response final : public HttpResponse {
 public:
  explicit Response(std::unique_ptr<net::H2Response> r) : r_(std::move(r)) {}
  int StatusCode() const override { return r_->StatusCode(); }
  const net::Headers& Headers() const override { return r_->Header(); }
  net::BodyReader& Body() override { return r_->Body(); }

 private:
  // Owns the reply; the references given out by Headers and Body are good only while this wrapper
  // lives.
  std::unique_ptr<net::H2Response> r_;
};

class Transport final : public HttpTransport {
 public:
  explicit Transport(std::shared_ptr<net::H2Client> client) : client_(std::move(client)) {}

  Result<std::unique_ptr<HttpResponse>> Do(const Context& ctx, HttpRequest request) override {
    net::H2Request req;
    req.url = std::move(request.url);
    req.headers = std::move(request.headers);
    req.body = std::move(request.body);
    auto resp = client_->Do(ctx, std::move(req));
    // A failed call passes its error on unchanged.
    if (!resp) return Fail(resp.error());
    return std::unique_ptr<HttpResponse>(std::make_unique<Response>(std::move(*resp)));
  }

 private:
  std::shared_ptr<net::H2Client> client_;
};

}  // namespace

std::shared_ptr<HttpTransport> NewH2Transport(std::shared_ptr<net::H2Client> client) {
  return std::make_shared<Transport>(std::move(client));
}

}  // namespace corvalt::rpc
