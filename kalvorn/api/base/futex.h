// Futex services of the kernel-interface library: the futex swap that hands
// the CPU from one thread straight to another, and whether the cluster
// manager may migrate this task to another machine.
//
//   // Wake the thread parked on `next_word`, park on `my_word` while it is -1.
//   long r = kalvorn::Futex::Swap(&my_word, -1, /*timeout=*/nullptr, &next_word);
//
// The production kernel offers the swap as one futex operation (60); on
// other kernels that operation fails with ENOSYS and Swap falls back, for
// the rest of the process, to a wake followed by a wait. The first calls
// find out which, through the kernel backend (kernel_backend.h), so tests
// can play a kernel that has the operation.
//
// Thread-safety: any thread.
#ifndef KALVORN_API_BASE_FUTEX_H_
#define KALVORN_API_BASE_FUTEX_H_

#include <time.h>

#include <atomic>
#include <cstdint>

namespace kalvorn {

class Futex {
 public:
  Futex() = delete;

  // The swap modes of the process.
  static constexpr int32_t kModeUnknown = 0;
  static constexpr int32_t kModeWakeWait = 1;
  static constexpr int32_t kModeKernelSwap = 2;
  // The production kernel's swap operation, with FUTEX_PRIVATE_FLAG.
  static constexpr int kSwapOperation = 60;

  // Wakes one waiter of `wake_word`, then blocks while `*wait_word` holds
  // `expected`, until woken or `timeout` passes. `timeout` is a relative
  // span as FUTEX_WAIT takes it (null: none). Returns 0 (or more) or the
  // negated errno of the call, as the kernel gave it (-EAGAIN: the word no
  // longer held `expected`; -ETIMEDOUT; -EINTR).
  //
  // The first calls try the kernel's swap and decide the mode: a result of
  // 0 or more, -EAGAIN or -ETIMEDOUT picks the kernel swap, -ENOSYS the wake
  // + wait (each logged once at INFO); -EINTR and other errors (logged at
  // ERROR) leave the mode undecided for the next call.
  static long Swap(std::atomic<int32_t>* wait_word, int32_t expected, const struct timespec* timeout,
                   std::atomic<int32_t>* wake_word);

  // The mode decided so far (kModeUnknown until a first call decided).
  static int32_t ModeForTesting();
  // Sets the mode; any value other than the three is fatal at the next
  // Swap ("Unexpected futex swap mode").
  static void SetModeForTesting(int32_t mode);
};

// Whether ZALT_TASK_MIGRATION_ENABLED is exactly "true" (case-sensitive).
// Read once, at static initialisation or by the first caller, whichever
// comes first; a later change of the environment has no effect.
bool TaskMigrationEnabled();

}  // namespace kalvorn

#endif  // KALVORN_API_BASE_FUTEX_H_
