// SwitchTo: the production kernel's extended call 1, with which one thread
// resumes another, parks itself, or hands its CPU to another thread, and the
// helpers the per-thread semaphore and the fiber domains build on it.
//
// Every operation goes through the call-1 wrapper (quorix_syscalls.h): when
// the call is not usable (always on a standard kernel) the result is -ENOSYS
// (-38) without a kernel call. Results are the kernel's raw values: 0 or more
// for success, a negative error number for failure.
//
// Arguments of call 1: (operation, target handle, flags, time-out, 0, 8).
// Flags: 0, or kSwitchToAbsoluteNanos when the time-out is given as absolute
// real-time nanoseconds (SwitchTo 1.6 and later); with flags 0 the time-out
// is a pointer to a relative timespec, or 0 for none; kSwitchToOffload marks
// the offload form of the switch. The group switch (operation 6) takes a
// pointer to an absolute real-time timespec, or 0 for none.
//
//   if (kalvorn::SwitchToVersionAtLeast16()) ...
//   long r = kalvorn::SwitchToWait(base::scheduling::KernelTimeout::Relative(d));
//   if (r == -ETIMEDOUT) ...
//
// Thread-safety: any thread; nothing here holds a lock. The cached handle of
// CurrentSwitchToHandle() belongs to the calling thread.
#ifndef KALVORN_API_BASE_SWITCHTO_H_
#define KALVORN_API_BASE_SWITCHTO_H_

#include <cstdint>

#include "base/scheduling/kernel_timeout.h"

namespace kalvorn {

// Flag bit: the time-out argument is absolute nanoseconds.
inline constexpr int kSwitchToAbsoluteNanos = 4;
// Flag bit: the offload form of the switch.
inline constexpr int kSwitchToOffload = 8;

class SwitchTo {
 public:
  SwitchTo() = delete;

  // The cookie a member thread of a switch-to group registers: its own
  // object's address as an integer.
  struct SourceTarget {
    uint64_t cookie;
  };

  enum Operation : int {
    kSetSourceTarget = 0,
    kWait = 1,
    kSwitchToTarget = 2,
    kResume = 3,
    kGroupSwitch = 6,
  };

  // Operation 0: registers the calling thread's cookie. 0 or a negative
  // error number (-38 when the call is unavailable).
  static long SetSourceTarget(SourceTarget source_target);

  // Operation 1: parks the calling thread until resumed or the time-out
  // passes. One kernel call: -EINTR comes back to the caller.
  static long Wait(int flags, uint64_t timeout);

  // Operation 3: makes the thread with `handle` run. 0 or more on success.
  static long Resume(uint64_t handle);

  // Operation 2: resumes the thread with `handle` and parks the caller (or,
  // with kSwitchToOffload, hands it the caller's CPU while the caller goes
  // on). One kernel call.
  static long Switch(uint64_t handle, int flags, uint64_t timeout);

  // Operation 6: runs the group member with `handle`, parked in its
  // switch-to group, in the caller's place and parks the caller. `timeout`
  // is a pointer to an absolute timespec, or 0. One kernel call.
  static long GroupSwitch(uint64_t handle, uint64_t timeout);
};

// Whether SwitchTo is usable at version 1.x with minor at least 6 (absolute
// time-outs). Asked of the kernel once per process; false on a standard
// kernel.
bool SwitchToVersionAtLeast16();

// Operation 1 with the given flags and time-out argument, repeated while it
// returns -EINTR.
long SwitchToWaitRaw(int flags, uint64_t timeout);

// A timed operation-1 wait until `deadline`: 0 when resumed, -ETIMEDOUT when
// the deadline passed, another negative error number on failure, never
// -EINTR. From SwitchTo 1.6 the deadline goes to the kernel as absolute
// nanoseconds; before, as a timespec of the span left, recomputed from the
// absolute deadline before every reissue after an interruption (so a wait
// under a periodic signal still ends at its deadline).
long SwitchToWait(base::scheduling::KernelTimeout deadline);

// Resumes the thread with `handle` and parks the caller until it is resumed
// in turn or `deadline` passes; the deadline goes as for SwitchToWait. 0 or
// more when resumed, -ETIMEDOUT at the deadline, another negative error
// number on failure, never -EINTR. An interruption (a result whose low 32
// bits are -EINTR) ends the switch part: the caller goes on waiting, with
// the same absolute nanoseconds from 1.6, else with the span left.
long SwitchToTarget(uint64_t handle, base::scheduling::KernelTimeout deadline);

// The offload: hands the caller's CPU to the thread with `handle`; the caller
// goes on. The kernel's result as it is: -ETIMEDOUT and -EINTR are the normal
// outcomes.
long SwitchToOffload(uint64_t handle);

// The group switch to the member with `handle`, until `deadline` (passed as
// an absolute timespec). An interrupted switch goes on as SwitchToWaitRaw
// with flags 0 and the same timespec. Results as SwitchToTarget.
long SwitchToGroupMember(uint64_t handle, base::scheduling::KernelTimeout deadline);

// The calling thread's SwitchTo handle (call 2), fetched once per thread and
// process: a forked child fetches its own. -1 when the call fails (always on
// a standard kernel); nothing is cached then.
int64_t CurrentSwitchToHandle();

}  // namespace kalvorn

#endif  // KALVORN_API_BASE_SWITCHTO_H_
