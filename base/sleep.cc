#include "base/sleep.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>

#include "absl/base/internal/errno_saver.h"
#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/scheduling/downcalls.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "base/scheduling/thread_state.h"
#include "base/synch_hooks.h"

void SleepFor(absl::Duration duration) {
  absl::base_internal::ErrnoSaver errno_saver;
  // Makes the thread's identity when it has none.
  std::atomic<int>* blocked = absl::synchronization_internal::PerThreadSem::GetThreadBlockedCounter();
  if (blocked != nullptr) blocked->fetch_add(1, std::memory_order_relaxed);
  const bool report = duration >= absl::Microseconds(5);
  if (report) base::scheduling::BlockingRegionBegin();
  static const absl::Duration kLongestSlice =
      absl::Seconds(std::numeric_limits<time_t>::max());
  while (duration > absl::ZeroDuration()) {
    const absl::Duration slice = std::min(duration, kLongestSlice);
    // One timespec as request and remainder: an interrupted sleep goes on
    // with what is left of the slice.
    struct timespec left = absl::ToTimespec(slice);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    duration -= slice;
  }
  if (report) base::scheduling::BlockingRegionEnd();
  if (blocked != nullptr) blocked->fetch_sub(1, std::memory_order_relaxed);
}

extern "C" {

void ABSL_INTERNAL_C_SYMBOL(AbslInternalSleepFor)(absl::Duration duration) {
  base::synch_hooks_internal::Count(base::synch_hooks_internal::kSleep);
  ::SleepFor(duration);
}

// A contended mutex yields once before it sleeps: to the thread's domain when
// one manages the thread and may reschedule it, else to the kernel.
void ABSL_INTERNAL_C_SYMBOL(AbslInternalMutexYield)() {
  base::synch_hooks_internal::Count(base::synch_hooks_internal::kMutexYield);
  absl::base_internal::ThreadIdentity* identity =
      absl::base_internal::CurrentThreadIdentityIfPresent();
  base::scheduling::ThreadState* state =
      identity == nullptr ? nullptr : base::scheduling::ThreadStateOf(identity);
  if (state != nullptr && state->link.load(std::memory_order_relaxed) != nullptr &&
      state->rescheduling_disabled_depth == 0) {
    base::scheduling::GetDowncalls()->DomainReschedule(
        /*yield=*/true, base::scheduling::KernelTimeout::Never());
    return;
  }
  sched_yield();
}

}  // extern "C"
