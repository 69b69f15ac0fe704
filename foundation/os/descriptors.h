// The process's limit on open descriptors (files, sockets, pipes): what a program that holds
// many connections at once raises as it starts, and what its listeners size their queues by.
#pragma once

#include <cstdint>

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
// short of anything. Children inherit the raised limit. The limit in force afterwards, or why
// it could not be raised (the limit is then as it was).
Result<DescriptorLimit> RaiseDescriptorLimit();

}  // namespace corvalt::os
