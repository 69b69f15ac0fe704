#include "foundation/os/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvalt::os {

void LowerThisThreadPriority() {
  // On Linux a nice value belongs to a thread, not the whole process. The weakest nice value
  // rather than the idle class: work at nice 19 still advances on a machine that is busy all
  // the time, where the idle class would wait for ever.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, 19);
}

}  // namespace corvalt::os
