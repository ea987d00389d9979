/*
 * Implements Futex::Swap, sending every futex call through the kernel backend so a fake kernel can
 * answer in tests. The process-wide mode in g_swap_mode starts unknown. Each swap made while it is
 * unknown tries the kernel's swap operation and classifies the answer, fixing the mode to the
 * kernel swap or to the wake-then-wait fallback. Once a mode is fixed, later calls go straight to
 * it. TaskMigrationEnabled caches a check of an environment variable.
 */
#include "kalvorn/api/base/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/base/internal/raw_logging.h"
#include "kalvorn/api/base/kernel_backend.h"

namespace kalvorn {
namespace {

// The decided mode. Concurrent first callers may both classify a result;
// they reach the same mode, so a relaxed word suffices (a plain int here
// would be a data race).
std::atomic<int32_t> g_swap_mode{Futex::kModeUnknown};

long FutexCall(std::atomic<int32_t>* word, int operation, int32_t value,
               const struct timespec* timeout, std::atomic<int32_t>* word2) {
  // Every argument is widened to long because the backend takes six longs. The last argument is
  // passed as 0.
  return GetKernelBackend()->Syscall(SYS_futex, reinterpret_cast<long>(word), operation, value,
                                     reinterpret_cast<long>(timeout),
                                     reinterpret_cast<long>(word2), 0);
}

long KernelSwap(std::atomic<int32_t>* wait_word, int32_t expected, const struct timespec* timeout,
                std::atomic<int32_t>* wake_word) {
  // The private flag is ORed in, so the operation reaches the kernel as 60 | 128 = 188 (0xbc).
  return FutexCall(wait_word, Futex::kSwapOperation | FUTEX_PRIVATE_FLAG, expected, timeout,
                   wake_word);
}

long WakeThenWait(std::atomic<int32_t>* wait_word, int32_t expected,
                  const struct timespec* timeout, std::atomic<int32_t>* wake_word) {
  // The wake's result is ignored, and only the wait's result is returned. For example, -EAGAIN
  // means `*wait_word` no longer held `expected`.
  FutexCall(wake_word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr);
  return FutexCall(wait_word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr);
}

}  // namespace

long Futex::Swap(std::atomic<int32_t>* wait_word, int32_t expected, const struct timespec* timeout,
                 std::atomic<int32_t>* wake_word) {
  switch (g_swap_mode.load(std::memory_order_relaxed)) {
    case kModeKernelSwap:
      return KernelSwap(wait_word, expected, timeout, wake_word);
    case kModeWakeWait:
      return WakeThenWait(wait_word, expected, timeout, wake_word);
    case kModeUnknown:
      break;
    default:
      ABSL_RAW_LOG(FATAL, "Unexpected futex swap mode");
  }
  // The mode is still unknown: try the kernel swap, and let its result decide.
  const long r = KernelSwap(wait_word, expected, timeout, wake_word);
  // Each of these answers shows the kernel understood the swap operation. -EAGAIN and -ETIMEDOUT
  // come from a working wait.
  if (r >= 0 || r == -EAGAIN || r == -ETIMEDOUT) {
    // exchange returns the previous mode, so only a call that actually changes the mode logs the
    // line.
    if (g_swap_mode.exchange(kModeKernelSwap, std::memory_order_relaxed) != kModeKernelSwap) {
      ABSL_RAW_LOG(INFO, "Futex::Swap(): using QFUTEX_SWAP");
    }
    return r;
  }
  if (r == -ENOSYS) {
    if (g_swap_mode.exchange(kModeWakeWait, std::memory_order_relaxed) != kModeWakeWait) {
      ABSL_RAW_LOG(INFO, "Futex::Swap(): using FUTEX_WAKE + FUTEX_WAIT");
    }
    // The kernel did nothing on -ENOSYS, so this same call falls back at once. The test's -ENOSYS
    // case gets -EAGAIN from the wait.
    return WakeThenWait(wait_word, expected, timeout, wake_word);
  }
  // -EINTR and any other error leave the mode unknown, so the next call probes again. -EINTR is
  // not logged.
  if (r != -EINTR) ABSL_RAW_LOG(ERROR, "Unexpected error in futex_swap: %ld", r);
  return r;
}

int32_t Futex::ModeForTesting() { return g_swap_mode.load(std::memory_order_relaxed); }
void Futex::SetModeForTesting(int32_t mode) { g_swap_mode.store(mode, std::memory_order_relaxed); }

bool TaskMigrationEnabled() {
  // The static's initialiser runs once, even with concurrent first callers.
  static const bool enabled = [] {
    const char* value = getenv("ZALT_TASK_MIGRATION_ENABLED");
    return value != nullptr && strcmp(value, "true") == 0;
  }();
  return enabled;
}

namespace {
// Fixes the answer at start-up, before anything could change the environment.
const bool g_task_migration_read_at_start = TaskMigrationEnabled();
}  // namespace

}  // namespace kalvorn
