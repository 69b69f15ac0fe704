// The process's heap as the system sees it.
#pragma once

namespace corvalt::os {

// Hands free heap memory back to the system. The allocator keeps freed memory for reuse, so
// after a burst of large allocations (request bodies, decoded payloads) the process would go
// on holding it; call this after such a burst is freed. It walks the whole heap: not for hot
// paths. Does nothing where the allocator offers no such call.
void ReleaseFreeMemory();

}  // namespace corvalt::os
