// The blocking hooks of the mutex library, supplied by this runtime.
//
// absl leaves its blocking primitives to weak C hook points. The base_synch
// library defines every one of them, so that every absl::Mutex,
// absl::CondVar, absl spin lock and absl::SleepFor of the process blocks
// through the runtime:
//
//   hook point                      defined in             what it does here
//   AbslInternalPerThreadSemPost    base/per_thread_sem.cc  wakes a waiter
//   AbslInternalPerThreadSemWait    base/per_thread_sem.cc  blocks until posted
//   AbslInternalMutexYield          base/sleep.cc           yields once
//   AbslInternalSleepFor            base/sleep.cc           SleepFor()
//   AbslInternalSpinLockDelay       base/spinlock_wait.cc   futex wait on the word
//   AbslInternalSpinLockWake        base/spinlock_wait.cc   futex wake
//
// Each hook picks, per call, how to block: through the thread's scheduling
// domain when one manages the thread (base/scheduling/downcalls.h), through
// the production kernel's SwitchTo when it offers it
// (kalvorn/api/base/switchto.h), otherwise on plain futexes. absl's
// per-thread semaphore initialisation and poke are not hook points in this
// absl; its futex waiter does what they must.
//
// base_synch is linked whole into every program of the project (see
// cmake/quorix.cmake), so that the hooks are defined in each executable and
// take the place of absl's weak definitions for the shared absl libraries
// too. The logging layer's pthread locks never reach these hooks; code that
// holds them must never wait for another task.
//
// For tests, the hooks can count their calls:
//   base::SetSynchHookCountingForTesting(true);
//   ... contended absl::Mutex ...
//   EXPECT_GT(base::GetSynchHookCountsForTesting().wait, 0);
//
// Thread-safety: any thread.
#ifndef BASE_SYNCH_HOOKS_H_
#define BASE_SYNCH_HOOKS_H_

#include <atomic>
#include <cstdint>

namespace base {

struct SynchHookCounts {
  int64_t post = 0;
  int64_t wait = 0;
  int64_t mutex_yield = 0;
  int64_t sleep = 0;
  int64_t spin_delay = 0;
  int64_t spin_wake = 0;
};

// Turns the counting on or off; the counts keep their values.
void SetSynchHookCountingForTesting(bool on);
// The counts since the process started counting.
SynchHookCounts GetSynchHookCountsForTesting();

namespace synch_hooks_internal {

enum Hook { kPost, kWait, kMutexYield, kSleep, kSpinDelay, kSpinWake, kHookCount };

extern std::atomic<bool> g_counting;
void CountSlow(Hook hook);

// One relaxed load when counting is off.
inline void Count(Hook hook) {
  if (g_counting.load(std::memory_order_relaxed)) CountSlow(hook);
}

}  // namespace synch_hooks_internal
}  // namespace base

#endif  // BASE_SYNCH_HOOKS_H_
