// The BT Runner's test-data output callback ("/agent/update-test-data"): the output data of a
// step (names to texts) is stored with the step's result in the web application, for the test
// case that runs under the worktree path the runner names.
#pragma once

#include <chrono>
#include <memory>

#include "corvalt-agent/internal/subtree/subtree.h"
#include "foundation/log/log.h"
#include "foundation/net/http.h"

namespace corvalt::agent::testdata {

struct Options {
  // The call's budget, counted from its own start.
  std::chrono::milliseconds deadline = std::chrono::seconds(30);
  // A request body; past it the call is refused with 413.
  size_t max_body = 8 << 20;
};

net::HandlerFunc Handler(std::shared_ptr<const subtree::Registry> registry,
                         const log::Logger& logger, Options options = {});

}  // namespace corvalt::agent::testdata
