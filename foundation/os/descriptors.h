// The process's limit on open descriptors (files, sockets, pipes): what a program that holds
// many connections at once raises as it starts, and what its listeners size their queues by.
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/base/error.h"

namespace corvalt::os {

// RLIMIT_NOFILE. A call that makes a descriptor (open, socket, accept, pipe) fails with EMFILE
// ("too many open files") once every number below `soft` is taken; `hard` is as far as the
// process may raise `soft`.
struct DescriptorLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// The limit in force.
Result<DescriptorLimit> CurrentDescriptorLimit();

// Raises the soft limit to the hard one, as servers do as they start. The usual soft limit
// (1,024) stays that low for the programs that still wait with select(), whose sets hold no
// higher number; a program that holds a descriptor for each connection it serves, each caller
// waiting for its judgement and each call it makes runs out of it long before the machine runs
// short of anything. The programs we start get the soft limit back that was in force before
// (DescriptorLimitForChildren). The limit in force afterwards, or why it could not be raised
// (the limit is then as it was).
Result<DescriptorLimit> RaiseDescriptorLimit();

// The soft limit the programs we start get: the one in force before RaiseDescriptorLimit first
// raised it, which is what they would have had from whoever started us. Such a program may wait
// with select() (a number past 1,023 overflows its sets) or close every number below its limit
// as it starts (for minutes, with a hard limit near 2^30). Nothing when the limit was never
// raised: children then inherit ours. Safe from any thread.
std::optional<uint64_t> DescriptorLimitForChildren();

}  // namespace corvalt::os
