// The entry points of synchronization profiling that the runtime's own locks
// (the scheduling core's combining lock, the futex fiber domain) report their
// contended waits and holds to.
//
// The least form: the contention profile, the trace file and the hook lists
// are not built yet, so every entry point returns at once. Callers report
// unconditionally; the cost is one call.
//
// Thread-safety: any thread, inside any lock's slow path; never blocks and
// never uses the mutex library.
#ifndef BASE_AUXILIARY_SYNCHRONIZATION_PROFILING_H_
#define BASE_AUXILIARY_SYNCHRONIZATION_PROFILING_H_

#include <cstdint>

namespace base {

// The mutex profiler: a contended acquisition waited `wait_cycles` (CPU
// cycle-counter ticks).
void SubmitMutexProfileData(int64_t wait_cycles);

// The lock-profiling caller: `lock` was acquired after `wait_cycles`.
void MutexLockProfilingCaller(const void* lock, int64_t wait_cycles);

// The unlock-profiling caller: `lock` is released after being held
// `hold_cycles`.
void MutexUnlockProfilingCaller(const void* lock, int64_t hold_cycles);

}  // namespace base

#endif  // BASE_AUXILIARY_SYNCHRONIZATION_PROFILING_H_
