// Router: sends each request to the handler of the most specific matching pattern.
//
// A pattern is "[METHOD ][HOST]/[PATH]":
//   - a method word restricts the pattern to that method; "GET" also answers HEAD;
//   - a host restricts it to requests for that host (port ignored); patterns with a host win
//     over host-less ones;
//   - a path segment may be a literal, "{name}" (one segment) or, as the last segment,
//     "{name...}" (the rest of the path); a trailing "/" matches every path below it, and
//     "/{$}" at the end matches only the path with the trailing slash.
// Of the patterns that match a request the most specific one serves it; two patterns that
// could match the same request without one being more specific are refused at registration.
// A path that only patterns of other methods match is answered 405 with "Allow"; a path that
// matches nothing is answered "404 page not found". Paths with "." or ".." segments or
// doubled slashes are redirected to their clean form, and "/tree" is redirected to "/tree/"
// when only the subtree pattern would serve it. "OPTIONS *" is answered 200 with no body.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/net/http.h"

namespace corvalt::net {

class ServeMux final : public Handler {
 public:
  ServeMux();
  ~ServeMux() override;

  // Registers `handler` for `pattern`. Fails on a malformed pattern or one that conflicts
  // with an earlier registration.
  [[nodiscard]] Status Handle(std::string_view pattern, std::shared_ptr<Handler> handler);
  [[nodiscard]] Status HandleFunc(std::string_view pattern, HandlerFunc fn);

  // Dispatches the request; sets the path values of the matched pattern on `req`.
  void Serve(Request& req, ResponseWriter& w) override;

  // The pattern that would serve `req` ("" when none would); for logs and tests.
  std::string MatchedPattern(const Request& req) const;

  struct Pattern;

 private:
  struct Match;
  Match Find(const Request& req) const;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Pattern>> patterns_;
};

}  // namespace corvalt::net
