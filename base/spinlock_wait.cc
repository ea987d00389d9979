// The spin lock's delay and wake (absl's hook points AbslInternalSpinLockDelay
// and AbslInternalSpinLockWake): a futex wait on the lock word, and a wake of
// one or every waiter.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "absl/base/internal/errno_saver.h"
#include "absl/base/internal/scheduling_mode.h"
#include "absl/base/internal/spinlock_wait.h"
#include "absl/flags/flag.h"
#include "absl/time/time.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "base/scheduling/thread_state.h"
#include "base/synch_hooks.h"

// Kept so that command lines that still set it stay valid; nothing reads it.
ABSL_FLAG(absl::Duration, experimental_spinlock_wait_max_delay, absl::ZeroDuration(),
          "DEPRECATED");

namespace base {
namespace {

void FutexWait(std::atomic<uint32_t>* word, uint32_t value) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

}  // namespace
}  // namespace base

extern "C" {

// The loop count is not used: the spin lock reads the word again and calls
// again. The wait has no time-out: a holder that sees waiters always wakes
// them when it releases the lock.
void ABSL_INTERNAL_C_SYMBOL(AbslInternalSpinLockDelay)(
    std::atomic<uint32_t>* word, uint32_t value, int loop,
    absl::base_internal::SchedulingMode scheduling_mode) {
  base::synch_hooks_internal::Count(base::synch_hooks_internal::kSpinDelay);
  absl::base_internal::ErrnoSaver errno_saver;
  if (scheduling_mode == absl::base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL) {
    base::scheduling::PotentiallyBlockingRegion region;
    base::FutexWait(word, value);
    return;
  }
  // Kernel-only: the domain must not reschedule the thread meanwhile. Never
  // makes an identity: absl's identity creation itself takes a spin lock.
  base::scheduling::ThreadState* state = base::scheduling::CurrentThreadStateIfPresent();
  if (state != nullptr) ++state->rescheduling_disabled_depth;
  base::FutexWait(word, value);
  if (state != nullptr) --state->rescheduling_disabled_depth;
}

void ABSL_INTERNAL_C_SYMBOL(AbslInternalSpinLockWake)(std::atomic<uint32_t>* word, bool all) {
  base::synch_hooks_internal::Count(base::synch_hooks_internal::kSpinWake);
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr, 0);
}

}  // extern "C"
