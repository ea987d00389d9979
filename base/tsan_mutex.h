// What ThreadSanitizer must be told of absl::Mutex and absl::CondVar, and
// of the order the kernel gives a thread whose system call another thread
// answers (see "Orders that only the kernel gives" below).
//
// The system's absl is not built with ThreadSanitizer, so in the tree's
// ThreadSanitizer programs (cmake/quorix.cmake, variant "tsan") it sees
// neither a mutex's lock and unlock nor a condition variable's wait: data
// that an absl::Mutex guards would be reported as raced. Code whose mutexes
// run in those programs locks them through these helpers, which add the
// missing happens-before edges (a release before every unlock, an acquire
// after every lock); in every other build they are the plain operations.
//
//   absl::Mutex mu;
//   absl::CondVar cv;
//   {
//     base::TsanMutexLock lock(&mu);
//     while (!ready) base::TsanCondVarWait(&cv, &mu);
//   }
//
// Thread-safety: as the mutex and condition variable themselves.
#ifndef BASE_TSAN_MUTEX_H_
#define BASE_TSAN_MUTEX_H_

#include "absl/base/config.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

#ifdef ABSL_HAVE_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace base {

// Call right after `mu` was acquired (by Lock or at the end of a wait).
inline void TsanMutexAcquired(absl::Mutex* mu) {
#ifdef ABSL_HAVE_THREAD_SANITIZER
  __tsan_acquire(mu);
#else
  (void)mu;
#endif
}

// Call right before `mu` is released (by Unlock or at the start of a wait).
inline void TsanMutexReleasing(absl::Mutex* mu) {
#ifdef ABSL_HAVE_THREAD_SANITIZER
  __tsan_release(mu);
#else
  (void)mu;
#endif
}

inline void TsanMutexLockOf(absl::Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) {
  mu->Lock();
  TsanMutexAcquired(mu);
}

inline void TsanMutexUnlockOf(absl::Mutex* mu) ABSL_UNLOCK_FUNCTION(mu) {
  TsanMutexReleasing(mu);
  mu->Unlock();
}

// absl::MutexLock with the edges.
class ABSL_SCOPED_LOCKABLE TsanMutexLock {
 public:
  explicit TsanMutexLock(absl::Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) {
    TsanMutexLockOf(mu_);
  }
  ~TsanMutexLock() ABSL_UNLOCK_FUNCTION() { TsanMutexUnlockOf(mu_); }
  TsanMutexLock(const TsanMutexLock&) = delete;
  TsanMutexLock& operator=(const TsanMutexLock&) = delete;

 private:
  absl::Mutex* const mu_;
};

// absl::CondVar::Wait with the edges. REQUIRES: `mu` held.
inline void TsanCondVarWait(absl::CondVar* cv, absl::Mutex* mu) {
  TsanMutexReleasing(mu);
  cv->Wait(mu);
  TsanMutexAcquired(mu);
}

// absl::CondVar::WaitWithDeadline with the edges: true when the deadline
// passed. REQUIRES: `mu` held.
inline bool TsanCondVarWaitWithDeadline(absl::CondVar* cv, absl::Mutex* mu,
                                        absl::Time deadline) {
  TsanMutexReleasing(mu);
  const bool timed_out = cv->WaitWithDeadline(mu, deadline);
  TsanMutexAcquired(mu);
  return timed_out;
}

// absl::CondVar::Signal and SignalAll need no edge of their own: the
// signaller holds the mutex or has released it through the helpers above.

// ---- Orders that only the kernel gives ----
//
// A thread stopped in a system call that another thread answers (the fake
// kernel's watch of a UMCG worker's blocking calls: a seccomp listener
// makes the call and answers it with SECCOMP_IOCTL_NOTIF_SEND) resumes
// straight from the kernel into the return of its call. What the answering
// thread saw before its answer is ordered before everything the caller does
// afterwards, but ThreadSanitizer sees no edge: no instrumented code runs
// on the caller in between. Each thread has one address for this order:
// the answering thread releases on the caller's address right before it
// answers (TsanReleaseThreadOrder), and the scheduling core acquires on the
// calling thread's own address where a thread next touches scheduling
// state (TsanAcquireThreadOrder). Nothing without ThreadSanitizer.

// The calling thread's address (null without ThreadSanitizer); valid while
// the thread lives.
inline void* TsanThreadOrderAddress() {
#ifdef ABSL_HAVE_THREAD_SANITIZER
  static thread_local char order;
  return &order;
#else
  return nullptr;
#endif
}

// On the answering thread, with the caller's address (from
// TsanThreadOrderAddress() on the caller; null: nothing), right before the
// answer lets the caller run on.
inline void TsanReleaseThreadOrder(void* caller_address) {
#ifdef ABSL_HAVE_THREAD_SANITIZER
  if (caller_address != nullptr) __tsan_release(caller_address);
#else
  (void)caller_address;
#endif
}

// On the calling thread: everything released on its address so far
// happens before what it does next.
inline void TsanAcquireThreadOrder() {
#ifdef ABSL_HAVE_THREAD_SANITIZER
  __tsan_acquire(TsanThreadOrderAddress());
#endif
}

}  // namespace base

#endif  // BASE_TSAN_MUTEX_H_
