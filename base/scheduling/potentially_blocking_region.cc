#include "base/scheduling/potentially_blocking_region.h"

#include <cerrno>

#include "base/scheduling/downcalls.h"
#include "base/scheduling/thread_state.h"

namespace base::scheduling {

void BlockingRegionBegin() {
  ThreadState* state = CurrentThreadStateIfPresent();
  if (state == nullptr) return;
  Schedulable* self = state->link.load(std::memory_order_relaxed);
  if (self == nullptr) return;
  if (state->blocking_region_depth++ != 0) return;
  if (state->rescheduling_disabled_depth <= 0) {
    GetDowncalls()->DomainStartPBR(self);
  } else {
    // No region begins while rescheduling is disabled; the raised depth
    // tells the end so.
    ++state->rescheduling_disabled_depth;
  }
}

void BlockingRegionEnd() {
  const int saved_errno = errno;
  ThreadState* state = CurrentThreadStateIfPresent();
  Schedulable* self =
      state == nullptr ? nullptr : state->link.load(std::memory_order_relaxed);
  if (self != nullptr && --state->blocking_region_depth == 0) {
    if (state->rescheduling_disabled_depth < 2) {
      // May block until the domain gives the thread a slot again.
      GetDowncalls()->DomainEndPBR(self);
    } else {
      --state->rescheduling_disabled_depth;
    }
  }
  errno = saved_errno;
}

}  // namespace base::scheduling
