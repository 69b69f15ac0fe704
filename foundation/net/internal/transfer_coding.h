// The judgement of a request's Transfer-Encoding, shared by every reader of HTTP/1.x requests
// (the servers' connections and the mock proxies' raw reader), so that they all agree on where a
// request's body ends.
//
// Beast's parser takes a body as chunked only when "chunked" ends the coding list; any other list
// it ignores, reading the body by Content-Length or as empty. A front end that honours the codings
// would read the same bytes another way, and the body's bytes would reach us as a request of
// their own. So the codings are judged here once the header is read, whatever the parser did.
#pragma once

#include "foundation/net/http.h"

namespace corvalt::net::internal {

enum class TransferCoding {
  // No Transfer-Encoding field: Content-Length, or nothing, frames the body.
  kNone,
  // "chunked" alone: a chunked body.
  kChunked,
  // Where the body ends cannot be told for sure: the last coding is not "chunked", "chunked"
  // comes twice or with parameters, the list is empty or broken, Content-Length comes along, or
  // the request is HTTP/1.0 (which has no transfer codings). Answered 400, then the connection
  // closes.
  kBadFraming,
  // A chunked body with another coding under the chunks (gzip, deflate, an unknown one), which
  // nothing here decodes. Answered 501, then the connection closes.
  kNotImplemented,
};

// `fields` are the request's header fields in their order (the values of several Transfer-Encoding
// fields make one list); `version` is 10 or 11.
TransferCoding JudgeTransferCoding(const Headers& fields, int version);

}  // namespace corvalt::net::internal
