// The heap that operator new gives, counted: linked into a test or a
// benchmark (the tdx_allocation_counter library), it replaces the global
// operator new and delete of the whole program, so that the most memory a
// piece of code holds at once can be measured.
#ifndef TDX_EVIDENCE_TESTING_ALLOCATION_COUNTER_H_
#define TDX_EVIDENCE_TESTING_ALLOCATION_COUNTER_H_

#include <cstddef>

namespace tdx::testing {

// The bytes operator new has given and not yet taken back (the usable size
// of each block).
std::size_t liveHeapBytes();

// Makes the peak the live bytes as they are now.
void resetHeapPeak();

// The most bytes live at once since resetHeapPeak().
std::size_t heapPeakBytes();

}  // namespace tdx::testing

#endif  // TDX_EVIDENCE_TESTING_ALLOCATION_COUNTER_H_
