// Thin status-returning wrappers of the POSIX per-process timers
// (timer_create, timer_delete, timer_settime), for the profiling timers of
// base/profile-handler.h.
//
//   timer_t id;
//   absl::Status created = CreatePosixTimer(CLOCK_THREAD_CPUTIME_ID, &event, &id);
//
// Thread-safety: any thread; they keep no state.
#ifndef BASE_INTERNAL_POSIX_TIMER_H_
#define BASE_INTERNAL_POSIX_TIMER_H_

#include <signal.h>
#include <time.h>

#include "absl/status/status.h"

namespace quorix {
namespace internal {

// Creates a timer on `clock` that notifies as `event` says; its id goes to
// `*timer_id`. OK on success; RESOURCE_EXHAUSTED "Unable to create per
// thread timer because RLIMIT_SIGPENDING is exhausted." when the kernel
// refuses more pending-signal records (EAGAIN); otherwise a status from
// errno with "Unable to create POSIX timer".
absl::Status CreatePosixTimer(clockid_t clock, struct sigevent* event, timer_t* timer_id);

// Deletes the timer; a status from errno with "Unable to delete POSIX
// timer" on failure.
absl::Status DeletePosixTimer(timer_t timer_id);

// Arms or disarms the timer with relative times (timer_settime with flags
// 0); `old_value` may be null. Returns timer_settime's result (0, or -1 with
// errno set).
int SetPosixTimer(timer_t timer_id, const struct itimerspec* new_value,
                  struct itimerspec* old_value);

}  // namespace internal
}  // namespace quorix

#endif  // BASE_INTERNAL_POSIX_TIMER_H_
