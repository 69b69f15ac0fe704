/*
 * Both waits return the context's sleep result unchanged, so callers see an early end as false.
 */
#include "foundation/base/backoff.h"

namespace corvalt {

bool SleepWait(const Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); }

bool KindSleepWait(const Context& ctx, std::chrono::nanoseconds d, WaitKind) {
  return ctx.SleepFor(d);
}

}  // namespace corvalt
