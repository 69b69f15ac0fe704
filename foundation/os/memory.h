// The process's heap as the system sees it.
#pragma once

namespace corvalt::os {

// Hands free heap memory back to the system. The allocator keeps freed memory for reuse, so
// after a burst of large allocations (request bodies, decoded payloads) the process would go
// on holding it; call this after such a burst is freed. It walks the whole heap: not for hot
// paths. Does nothing where the allocator offers no such call.
void ReleaseFreeMemory();

// Gives back the pages of the program's code and read-only data (its own and its libraries')
// that the process holds mapped, along with free heap memory. A long-running program touches
// much code once, while it starts, and keeps it resident for no use; what it needs again is
// mapped back from the page cache on its next use. Call it once the start-up work is done, not
// on hot paths. Does nothing where the system offers no such call.
void ReleaseIdlePages();

}  // namespace corvalt::os
