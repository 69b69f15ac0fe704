// Where dispatched executions go: the run poller and the push stream both hand each execution
// they receive, as the web application client decoded it, to one sink (the dispatcher).
#pragma once

#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/base/context.h"

namespace corvalt::client::dispatch {

class Sink {
 public:
  virtual ~Sink() = default;
  // Running children, reported with every poll.
  virtual int ActiveCount() const = 0;
  // Starts one execution or drops it as a duplicate (success either way).
  virtual Status Dispatch(const Context& ctx, const webapp::Environment& env,
                          const webapp::TraceHeaders& trace) = 0;
};

}  // namespace corvalt::client::dispatch
