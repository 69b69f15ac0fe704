// Facilities of the calling thread.
#pragma once

namespace corvalt::os {

// Gives the calling thread the lowest share of the processor among the threads of normal
// priority (background work that must not slow a request down). Best effort: the thread runs
// on as it was where the system refuses.
void LowerThisThreadPriority();

}  // namespace corvalt::os
