// The BT Runner's mailbox and phone-number callbacks: reading the latest message of a test
// mailbox, of a mailbox alias or of a test phone number, generating an alias, and releasing or
// updating those resources. Each request is passed on one to one to the web application with
// the running test case's token; the web application's status and body come back unchanged and
// as they arrive.
#pragma once

#include <chrono>
#include <memory>

#include "corvalt-agent/internal/subtree/subtree.h"
#include "foundation/log/log.h"
#include "foundation/net/client.h"
#include "foundation/net/http.h"

namespace corvalt::agent::mailbox {

struct Options {
  // Each request's budget, counted from its own start (the runner's request does not bound it).
  std::chrono::milliseconds deadline = std::chrono::seconds(35);
  // The general HTTP client; one honouring the environment's proxy settings when unset.
  std::shared_ptr<net::Client> http;
};

// The handler of the eight mailbox and phone routes; it routes the request again by the same
// patterns ("GET /agent/mailbox/{id}/latest-message", ...).
std::shared_ptr<net::Handler> NewHandler(std::shared_ptr<const subtree::Registry> registry,
                                         const log::Logger& logger, Options options = {});

}  // namespace corvalt::agent::mailbox
