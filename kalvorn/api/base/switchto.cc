#include "kalvorn/api/base/switchto.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "absl/time/clock.h"
#include "kalvorn/api/base/quorix_syscalls.h"

namespace kalvorn {
namespace {

constexpr int64_t kNanosPerSecond = 1000 * 1000 * 1000;

uint64_t TimespecArgument(const struct timespec* ts) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ts));
}

// 0 not yet asked, 1 below 1.6, 2 at least 1.6.
std::atomic<uint8_t> g_at_least_16{0};

// The calling thread's handle and the process it was fetched in.
thread_local int64_t t_handle = -1;
thread_local pid_t t_handle_pid = 0;

}  // namespace

long SwitchTo::SetSourceTarget(SourceTarget source_target) {
  return QsyscallSwitchTo(kSetSourceTarget, source_target.cookie, 0, 0);
}

long SwitchTo::Wait(int flags, uint64_t timeout) {
  return QsyscallSwitchTo(kWait, 0, flags, timeout);
}

long SwitchTo::Resume(uint64_t handle) { return QsyscallSwitchTo(kResume, handle, 0, 0); }

long SwitchTo::Switch(uint64_t handle, int flags, uint64_t timeout) {
  return QsyscallSwitchTo(kSwitchToTarget, handle, flags, timeout);
}

long SwitchTo::GroupSwitch(uint64_t handle, uint64_t timeout) {
  return QsyscallSwitchTo(kGroupSwitch, handle, 0, timeout);
}

bool SwitchToVersionAtLeast16() {
  uint8_t known = g_at_least_16.load(std::memory_order_relaxed);
  if (known == 0) {
    // Concurrent first callers compute the same answer.
    known = ExtendedCallAvailable(1, 1, 6) ? 2 : 1;
    g_at_least_16.store(known, std::memory_order_relaxed);
  }
  return known == 2;
}

long SwitchToWaitRaw(int flags, uint64_t timeout) {
  long result;
  do {
    result = SwitchTo::Wait(flags, timeout);
  } while (result == -EINTR);
  return result;
}

namespace {

// The time-out argument of one attempt of a timed operation: absolute
// nanoseconds with the flag from 1.6, else a timespec of the span left,
// filled into `span`.
struct TimedArgument {
  int flags;
  uint64_t timeout;
};
TimedArgument MakeTimedArgument(bool absolute, int64_t abs_nanos, struct timespec* span) {
  if (absolute) return {kSwitchToAbsoluteNanos, static_cast<uint64_t>(abs_nanos)};
  const int64_t remaining = std::max<int64_t>(abs_nanos - absl::GetCurrentTimeNanos(), 0);
  *span = {static_cast<time_t>(remaining / kNanosPerSecond),
           static_cast<long>(remaining % kNanosPerSecond)};
  return {0, TimespecArgument(span)};
}

// Operation 1 until `abs_nanos`, repeated while interrupted. The span left
// is recomputed before every attempt: reissuing the first span after each
// interruption would never end under a periodic signal.
long WaitUntil(bool absolute, int64_t abs_nanos) {
  if (absolute) return SwitchToWaitRaw(kSwitchToAbsoluteNanos, static_cast<uint64_t>(abs_nanos));
  long result;
  do {
    struct timespec span;
    const TimedArgument argument = MakeTimedArgument(false, abs_nanos, &span);
    result = SwitchTo::Wait(argument.flags, argument.timeout);
  } while (result == -EINTR);
  return result;
}

bool Interrupted(long result) { return result < 0 && static_cast<int32_t>(result) == -EINTR; }

}  // namespace

long SwitchToWait(base::scheduling::KernelTimeout deadline) {
  const bool absolute = SwitchToVersionAtLeast16();
  if (!deadline.has_timeout()) return SwitchToWaitRaw(absolute ? kSwitchToAbsoluteNanos : 0, 0);
  return WaitUntil(absolute, deadline.MakeAbsNanos());
}

long SwitchToTarget(uint64_t handle, base::scheduling::KernelTimeout deadline) {
  const bool absolute = SwitchToVersionAtLeast16();
  if (!deadline.has_timeout()) {
    const int flags = absolute ? kSwitchToAbsoluteNanos : 0;
    const long result = SwitchTo::Switch(handle, flags, 0);
    return Interrupted(result) ? SwitchToWaitRaw(flags, 0) : result;
  }
  const int64_t abs_nanos = deadline.MakeAbsNanos();
  struct timespec span;
  const TimedArgument argument = MakeTimedArgument(absolute, abs_nanos, &span);
  const long result = SwitchTo::Switch(handle, argument.flags, argument.timeout);
  // The target runs; what is left is the caller's own wait.
  return Interrupted(result) ? WaitUntil(absolute, abs_nanos) : result;
}

long SwitchToOffload(uint64_t handle) { return SwitchTo::Switch(handle, kSwitchToOffload, 0); }

long SwitchToGroupMember(uint64_t handle, base::scheduling::KernelTimeout deadline) {
  struct timespec until;
  uint64_t timeout = 0;
  if (deadline.has_timeout()) {
    until = deadline.MakeAbsTimespec();
    timeout = TimespecArgument(&until);
  }
  const long result = SwitchTo::GroupSwitch(handle, timeout);
  // Which form the kernel expects of a flags-0 wait given this timespec is
  // not settled; the wait is issued with the very argument of the switch.
  return Interrupted(result) ? SwitchToWaitRaw(0, timeout) : result;
}

int64_t CurrentSwitchToHandle() {
  const pid_t pid = getpid();
  if (t_handle_pid == pid) return t_handle;
  uint64_t handle = 0;
  if (QsyscallGetSwitchToHandle(&handle) != 0) return -1;
  t_handle = static_cast<int64_t>(handle);
  t_handle_pid = pid;
  return t_handle;
}

}  // namespace kalvorn
