/*
 * Implements the helpers both switch-to-group domain versions share. The exit barrier pairs
 * RaiseAndWake, called by a designate at each pass, with WaitWhileEqual, called by an ending
 * member on the value it last saw.
 */
#include "thread/fiber/swg_domain_common.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "base/scheduling/domain.h"
#include "kalvorn/api/base/switchto.h"

namespace thread::swg_internal {

void RegisterMember(const void* member) {
  // The object's address goes through intptr_t into the cookie, so the group reports this member
  // by its address.
  SCHEDULING_CHECK(
      kalvorn::SwitchTo::SetSourceTarget(kalvorn::SwitchTo::SourceTarget{
          static_cast<uint64_t>(reinterpret_cast<intptr_t>(member))}) == 0,
      "0 == SwitchTo::SetSourceTarget(SwitchTo::SourceTarget( reinterpret_cast<intptr_t>(this)))",
      "SetSourceTarget");
}

void BlockAllSignals() {
  sigset_t disable;
  sigset_t prev;
  sigfillset(&disable);
  SCHEDULING_CHECK(sigprocmask(SIG_BLOCK, &disable, &prev) == 0,
                   "sigprocmask(SIG_BLOCK, &disable, &prev) == 0", "sigprocmask");
}

void SleepOneMillisecond() {
  struct timespec pause = {0, 1000000};
  nanosleep(&pause, nullptr);
}

void RaiseAndWake(std::atomic<int32_t>& generation) {
  // The word is changed before the wake, and INT_MAX wakes every waiter.
  generation.fetch_add(1, std::memory_order_acq_rel);
  syscall(SYS_futex, &generation, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void WaitWhileEqual(std::atomic<int32_t>& generation, int32_t seen) {
  // The kernel waits only while the word still equals `seen`, so a raise just before the call is
  // not missed; the loop absorbs spurious and interrupted returns.
  while (generation.load(std::memory_order_acquire) == seen) {
    syscall(SYS_futex, &generation, FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME, seen,
            nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
}

}  // namespace thread::swg_internal
