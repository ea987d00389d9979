// What a domain's Block or HandOff does when its deadline passed before the
// task was woken: the task must not return without a slot, so it becomes
// runnable again and waits (without a deadline) until it holds one.
//
//   if (!ParkUntil(thread, deadline)) {
//     base::scheduling::RegainSlotAfterTimeout(this, self);
//     return false;
//   }
//
// Thread-safety: on the calling task's own thread, as Block.
#ifndef BASE_SCHEDULING_TIMED_BLOCK_H_
#define BASE_SCHEDULING_TIMED_BLOCK_H_

#include "base/scheduling/domain.h"

namespace base::scheduling {

// Wakes `self` (a wake-up that raced with the time-out is consumed by the
// scheduler as usual) and, unless that handed `self` its slot at once,
// blocks or hands off in `domain` until it runs again.
void RegainSlotAfterTimeout(Domain* domain, Schedulable* self);

}  // namespace base::scheduling

#endif  // BASE_SCHEDULING_TIMED_BLOCK_H_
