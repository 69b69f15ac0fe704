/*
 * Carries RPC client calls over the shared HTTP client. Do moves the URL, headers and body into a
 * POST and wraps the answer in a NetResponse that the caller owns. A failed exchange returns the
 * client's error; the HTTP status of an answer is passed on without being judged here.
 */
#include "foundation/rpc/transport.h"

namespace corvalt::rpc {

namespace {

class NetResponse final : public HttpResponse {
 public:
  explicit NetResponse(net::ClientResponse response) : response_(std::move(response)) {}
  int StatusCode() const override { return response_.status; }
  const net::Headers& Headers() const override { return response_.headers; }
  // The reader is reached through response_, so keep this object alive while the body is being
  // read.
  net::BodyReader& Body() override { return response_.Body(); }

 private:
  net::ClientResponse response_;
};

class NetTransport final : public HttpTransport {
 public:
  explicit NetTransport(std::shared_ptr<net::Client> client) : client_(std::move(client)) {}

  Result<std::unique_ptr<HttpResponse>> Do(const Context& ctx, HttpRequest request) override {
    net::ClientRequest req;
    req.method = "POST";
    req.url = std::move(request.url);
    req.headers = std::move(request.headers);
    req.body = net::RequestBody::Bytes(std::move(request.body));
    // Calls are POSTs: a redirect would turn them into something else.
    req.follow_redirects = false;
    auto resp = client_->Do(ctx, std::move(req));
    if (!resp) return Fail(resp.error());
    return std::unique_ptr<HttpResponse>(std::make_unique<NetResponse>(std::move(*resp)));
  }

 private:
  std::shared_ptr<net::Client> client_;
};

}  // namespace

std::shared_ptr<HttpTransport> NewHttpTransport(std::shared_ptr<net::Client> client) {
  return std::make_shared<NetTransport>(std::move(client));
}

}  // namespace corvalt::rpc
