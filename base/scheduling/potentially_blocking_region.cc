#include "base/scheduling/potentially_blocking_region.h"

#include <cerrno>

namespace base::scheduling {

// No thread is managed by a scheduling domain yet: there is nobody to tell.
void BlockingRegionBegin() {}

void BlockingRegionEnd() {
  const int saved_errno = errno;
  // The domain's end-of-region report goes here; it may block and switch
  // threads, which can change errno.
  errno = saved_errno;
}

}  // namespace base::scheduling
