// The downcalls of the scheduling core that the blocking hooks make for a
// thread managed by a scheduling domain (a thread that runs fibers).
//
// A thread is managed while its scheduling link (thread_state.h) names the
// schedulable it runs. The per-thread semaphore, the sleep, the spin-lock
// delay and the mutex yield then ask the core, through the object installed
// here, to block, wake or reschedule that schedulable instead of the kernel
// thread. The scheduling core installs its implementation once, before it
// sets any thread's link; until it exists no link is ever set and nothing
// here is called. Tests install a recording fake.
//
//   class Recorder : public base::scheduling::Downcalls { ... };
//   base::scheduling::SetDowncalls(&recorder);
//   base::scheduling::SetCurrentSchedulable(fake_schedulable);
//
// Thread-safety: SetDowncalls() publishes with release order; GetDowncalls()
// may be called from any thread. The downcalls run on the thread whose
// schedulable they concern, except DomainWakeupAndDispatch(), which a poster
// runs for another thread's schedulable while holding that thread's link
// lock: it must be short and must not block.
#ifndef BASE_SCHEDULING_DOWNCALLS_H_
#define BASE_SCHEDULING_DOWNCALLS_H_

#include "base/scheduling/kernel_timeout.h"

namespace base::scheduling {

// The unit of scheduling; defined by the scheduling core. The hooks only
// pass pointers to it around.
class Schedulable;

class Downcalls {
 public:
  Downcalls() = default;
  Downcalls(const Downcalls&) = delete;
  Downcalls& operator=(const Downcalls&) = delete;
  virtual ~Downcalls() = default;

  // The calling thread's schedulable `self` enters a potentially blocking
  // region: its domain may run other work on its slot meanwhile.
  virtual void DomainStartPBR(Schedulable* self) = 0;
  // `self` leaves the region; returns once it holds a slot again.
  virtual void DomainEndPBR(Schedulable* self) = 0;
  // The calling thread's schedulable blocks (`yield` false) until woken or
  // `deadline` passes, or yields its slot (`yield` true). Returns true when
  // woken (or when a yield keeps running), false at the deadline.
  virtual bool DomainReschedule(bool yield, KernelTimeout deadline) = 0;
  // Wakes `schedulable` (a post to a thread that it manages).
  virtual void DomainWakeupAndDispatch(Schedulable* schedulable) = 0;
};

// Installs the scheduling core's downcalls (not owned; must live as long as
// the process). Replaces any earlier one.
void SetDowncalls(Downcalls* downcalls);

// The installed downcalls, or null.
Downcalls* GetDowncalls();

}  // namespace base::scheduling

#endif  // BASE_SCHEDULING_DOWNCALLS_H_
