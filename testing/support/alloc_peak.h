// Counts the bytes held through operator new in the whole test program, so that a test can show
// what an operation costs in memory without reading the process's resident size. Linking the
// library replaces the global operator new and delete of the test program.
#pragma once

#include <cstddef>

namespace corvalt::testing {

// Starts a measurement: the peak is reset to what is held now.
void ResetAllocationPeak();
// The most bytes held at once since the last reset, above what was held at the reset.
size_t AllocationPeakSinceReset();

}  // namespace corvalt::testing
