#include "base/auxiliary/synchronization_profiling.h"

namespace base {

// Nothing records yet: the profile table and the hook lists come with the
// profiler itself.
void SubmitMutexProfileData(int64_t /*wait_cycles*/) {}
void MutexLockProfilingCaller(const void* /*lock*/, int64_t /*wait_cycles*/) {}
void MutexUnlockProfilingCaller(const void* /*lock*/, int64_t /*hold_cycles*/) {}

}  // namespace base
