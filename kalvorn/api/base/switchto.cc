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

long SwitchToWait(base::scheduling::KernelTimeout deadline) {
  const bool absolute = SwitchToVersionAtLeast16();
  if (!deadline.has_timeout()) return SwitchToWaitRaw(absolute ? kSwitchToAbsoluteNanos : 0, 0);
  const int64_t abs_nanos = deadline.MakeAbsNanos();
  if (absolute) return SwitchToWaitRaw(kSwitchToAbsoluteNanos, static_cast<uint64_t>(abs_nanos));
  long result;
  do {
    // The span left is recomputed before every attempt: reissuing the first
    // span after each interruption would never end under a periodic signal.
    const int64_t remaining = std::max<int64_t>(abs_nanos - absl::GetCurrentTimeNanos(), 0);
    const struct timespec span = {static_cast<time_t>(remaining / kNanosPerSecond),
                                  static_cast<long>(remaining % kNanosPerSecond)};
    result = SwitchTo::Wait(0, TimespecArgument(&span));
  } while (result == -EINTR);
  return result;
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
