#include "foundation/os/memory.h"

// Any C library header defines __GLIBC__ on glibc; without one the test below is always false.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvalt::os {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // Trims the top of every arena and returns the free pages inside them as well.
  (void)::malloc_trim(0);
#endif
}

}  // namespace corvalt::os
