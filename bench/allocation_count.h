// Counts the heap blocks a benchmark binary takes, so that a benchmark can
// report allocations per operation. Linking allocation_count.cc into a
// benchmark replaces, for the whole process:
//  - the global operator new and delete with counting forms over malloc and
//    free (AllocationCount);
//  - malloc, calloc, realloc and the aligned forms with counting forms over
//    the C library's own (MallocCount). Libraries that take their blocks
//    straight from malloc (jsoncpp's string storage, for one) are counted
//    there, and so is every operator new.
//
// Thread-safe: each count is one relaxed atomic.
#ifndef BENCH_ALLOCATION_COUNT_H_
#define BENCH_ALLOCATION_COUNT_H_

#include <cstdint>

namespace bench {

// Blocks taken through operator new since the process started.
int64_t AllocationCount();

// Blocks taken through malloc, calloc, the aligned forms and a realloc that
// moves or makes a block, since the process started; operator new's blocks
// included. -1 under AddressSanitizer, whose malloc is not replaced.
int64_t MallocCount();

}  // namespace bench

#endif  // BENCH_ALLOCATION_COUNT_H_
