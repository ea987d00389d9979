/*
 * Maps the library's advice codes to posix_fadvise advice, runs the call inside a potentially
 * blocking region, and turns its result into the library's status codes.
 */
#include "util/os/core/buffer_cache.h"

#include <fcntl.h>

#include <cerrno>

#include "base/scheduling/potentially_blocking_region.h"

namespace util_os_core_buffer_cache {

int Fadvise(int fd, int64_t offset, int64_t length, int advice) {
  int system_advice;
  switch (advice) {
    case kNormal:
      system_advice = POSIX_FADV_NORMAL;
      break;
    case kRandom:
      system_advice = POSIX_FADV_RANDOM;
      break;
    case kSequential:
      system_advice = POSIX_FADV_SEQUENTIAL;
      break;
    case kWillNeed:
      system_advice = POSIX_FADV_WILLNEED;
      break;
    // kNoReuse shares DONTNEED with kDontNeed.
    case kDontNeed:
    case kNoReuse:
      system_advice = POSIX_FADV_DONTNEED;
      break;
    // Unknown advice makes no system call and reports success.
    default:
      return kFadviseOk;
  }
  const int error = base::scheduling::RunBlocking(
      [&] { return ::posix_fadvise(fd, offset, length, system_advice); });
  if (error == 0) return kFadviseOk;
  // posix_fadvise returns its error number rather than setting errno, so it is copied there;
  // ENOSYS alone means unsupported.
  errno = error;
  return error == ENOSYS ? kFadviseUnsupported : kFadviseFailed;
}

}  // namespace util_os_core_buffer_cache
