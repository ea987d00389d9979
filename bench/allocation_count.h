// Counts the heap blocks a benchmark binary takes through operator new, so
// that a benchmark can report allocations per operation. Linking
// allocation_count.cc into a benchmark replaces the global operator new and
// delete of that binary with counting forms over malloc and free.
//
// Thread-safe: the count is one relaxed atomic.
#ifndef BENCH_ALLOCATION_COUNT_H_
#define BENCH_ALLOCATION_COUNT_H_

#include <cstdint>

namespace bench {

// Blocks taken through operator new since the process started.
int64_t AllocationCount();

}  // namespace bench

#endif  // BENCH_ALLOCATION_COUNT_H_
