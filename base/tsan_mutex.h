// What ThreadSanitizer must be told of absl::Mutex and absl::CondVar.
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

}  // namespace base

#endif  // BASE_TSAN_MUTEX_H_
