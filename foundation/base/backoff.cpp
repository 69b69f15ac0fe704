#include "foundation/base/backoff.h"

namespace corvalt {

bool SleepWait(const Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); }

}  // namespace corvalt
