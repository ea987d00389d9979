/*
 * Wraps timer_create and timer_delete so that their errno failures come back as absl::Status, and
 * passes timer_settime's result through as it is.
 */
#include "base/internal/posix_timer.h"

#include <errno.h>

namespace quorix {
namespace internal {

absl::Status CreatePosixTimer(clockid_t clock, struct sigevent* event, timer_t* timer_id) {
  if (timer_create(clock, event, timer_id) == 0) return absl::OkStatus();
  // Copied at once, before the status below is built, so later calls cannot change the error that
  // is reported.
  const int error = errno;
  if (error == EAGAIN) {
    return absl::ResourceExhaustedError(
        "Unable to create per thread timer because RLIMIT_SIGPENDING is exhausted.");
  }
  return absl::ErrnoToStatus(error, "Unable to create POSIX timer");
}

absl::Status DeletePosixTimer(timer_t timer_id) {
  if (timer_delete(timer_id) == 0) return absl::OkStatus();
  return absl::ErrnoToStatus(errno, "Unable to delete POSIX timer");
}

int SetPosixTimer(timer_t timer_id, const struct itimerspec* new_value,
                  struct itimerspec* old_value) {
  // Flags 0 makes the times relative, not absolute.
  return timer_settime(timer_id, 0, new_value, old_value);
}

}  // namespace internal
}  // namespace quorix
