// The steps that both versions of the switch-to-group domain share
// (thread/fiber/swg_domain.h, thread/fiber/swg_domain_v2.h): a member's
// registration of its cookie, the designate's signal mask and retry sleep,
// the generation words of the exit barrier, and the designate's look at a
// member's rescheduling-disabled depth.
//
// Thread-safety: each function says on which thread it runs.
#ifndef THREAD_FIBER_SWG_DOMAIN_COMMON_H_
#define THREAD_FIBER_SWG_DOMAIN_COMMON_H_

#include <atomic>
#include <cstdint>

#include "base/scheduling/thread_state.h"

namespace thread::swg_internal {

// On a member thread: registers `member` (the member's object) as the
// thread's cookie with SwitchTo::SetSourceTarget. Fatal ("Check 0 ==
// SwitchTo::SetSourceTarget(...) failed: SetSourceTarget") unless the kernel
// returns 0.
void RegisterMember(const void* member);

// On a designate: blocks every signal for the calling thread (fatal check
// "sigprocmask" on failure), so that no handler ever runs on a designate.
void BlockAllSignals();

// The designate's pause after a failed wait for a member: 1 ms.
void SleepOneMillisecond();

// Raises `generation` by one and wakes every thread waiting on it.
void RaiseAndWake(std::atomic<int32_t>& generation);

// Waits, without a time-out, while `generation` still holds `seen`
// (FUTEX_WAIT_BITSET on the real-time clock, any bit).
void WaitWhileEqual(std::atomic<int32_t>& generation, int32_t seen);

// The rescheduling-disabled depth of another thread's record, as a
// designate sees it: a recent value (the owner changes it without a lock; a
// stale one makes the designate requeue a member instead of moving its slot,
// or the other way round, as a race with the kernel's own report would).
inline int32_t ReschedulingDisabledDepth(base::scheduling::ThreadState* state) {
  return state->rescheduling_disabled_depth;
}

}  // namespace thread::swg_internal

#endif  // THREAD_FIBER_SWG_DOMAIN_COMMON_H_
