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
