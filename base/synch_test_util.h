// Helpers for the tests of the blocking hooks: the per-thread semaphore's
// hook points called directly, whether a thread is blocked in a futex, and
// contention on every kind of lock that absl offers.
//
//   std::thread waiter = synch_testing::StartAndWaitUntilBlocked([&] { ... });
//   synch_testing::ContendEveryLock();  // absl::CondVar, absl::Mutex, spin lock
//
// Header-only and independent of the runtime's hooks, so that a program
// without them uses it too. For tests only.
#ifndef BASE_SYNCH_TEST_UTIL_H_
#define BASE_SYNCH_TEST_UTIL_H_

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "absl/base/internal/spinlock.h"
#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/internal/kernel_timeout.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"

namespace synch_testing {

// The calling thread's identity, made if needed.
inline absl::base_internal::ThreadIdentity* Self() {
  return absl::synchronization_internal::GetOrCreateCurrentThreadIdentity();
}
// The per-thread semaphore's hook points, as absl::Mutex calls them.
inline void Post(absl::base_internal::ThreadIdentity* identity) {
  ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemPost)(identity);
}
inline bool Wait(absl::synchronization_internal::KernelTimeout t) {
  return ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemWait)(t);
}

// Whether thread `tid` of this process is blocked in a futex system call.
inline bool BlockedInFutex(pid_t tid) {
  std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(syscall_file >> number) && number == SYS_futex;
}

// Runs `body` on a new thread and returns once that thread blocks in a
// futex.
inline std::thread StartAndWaitUntilBlocked(std::function<void()> body) {
  std::atomic<pid_t> tid{0};
  std::thread thread([&tid, body = std::move(body)] {
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    body();
  });
  while (tid.load() == 0 || !BlockedInFutex(tid.load())) absl::SleepFor(absl::Milliseconds(1));
  return thread;
}

// Makes another thread block once on each: an absl::CondVar wait until
// signalled, an absl::Mutex held by this thread, and an absl spin lock held
// by this thread.
inline void ContendEveryLock() {
  absl::Mutex mu;
  absl::CondVar cv;
  bool ready = false;
  std::thread waiter = StartAndWaitUntilBlocked([&] {
    absl::MutexLock lock(&mu);
    while (!ready) cv.Wait(&mu);
  });
  {
    absl::MutexLock lock(&mu);
    ready = true;
    cv.Signal();
  }
  waiter.join();

  std::thread holder;
  {
    absl::MutexLock lock(&mu);
    holder = StartAndWaitUntilBlocked([&] { absl::MutexLock inner(&mu); });
  }
  holder.join();

  static absl::base_internal::SpinLock spin(absl::kConstInit,
                                            absl::base_internal::SCHEDULE_KERNEL_ONLY);
  std::thread spinner;
  {
    absl::base_internal::SpinLockHolder lock(&spin);
    spinner = StartAndWaitUntilBlocked([] { absl::base_internal::SpinLockHolder inner(&spin); });
  }
  spinner.join();
}

}  // namespace synch_testing

#endif  // BASE_SYNCH_TEST_UTIL_H_
