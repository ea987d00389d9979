#include "base/synch_hooks.h"

namespace base {
namespace synch_hooks_internal {

std::atomic<bool> g_counting{false};

namespace {
std::atomic<int64_t> g_counts[kHookCount];
}  // namespace

void CountSlow(Hook hook) { g_counts[hook].fetch_add(1, std::memory_order_relaxed); }

}  // namespace synch_hooks_internal

void SetSynchHookCountingForTesting(bool on) {
  synch_hooks_internal::g_counting.store(on, std::memory_order_relaxed);
}

SynchHookCounts GetSynchHookCountsForTesting() {
  using synch_hooks_internal::g_counts;
  SynchHookCounts counts;
  counts.post = g_counts[synch_hooks_internal::kPost].load();
  counts.wait = g_counts[synch_hooks_internal::kWait].load();
  counts.mutex_yield = g_counts[synch_hooks_internal::kMutexYield].load();
  counts.sleep = g_counts[synch_hooks_internal::kSleep].load();
  counts.spin_delay = g_counts[synch_hooks_internal::kSpinDelay].load();
  counts.spin_wake = g_counts[synch_hooks_internal::kSpinWake].load();
  return counts;
}

}  // namespace base

// Synchronization profiling (base/auxiliary/synchronization_profiling.h)
// registers its hooks with the mutex library from a static initialiser;
// naming that object here links it into every program, as this file is.
namespace base {
extern const bool kSynchronizationProfilingLinked;
}  // namespace base
[[maybe_unused]] __attribute__((used)) static const bool* const g_synch_profiling_linked =
    &base::kSynchronizationProfilingLinked;
