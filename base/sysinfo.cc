#include "base/sysinfo.h"

#include <atomic>
#include <cstdint>
#include <limits>

#include "absl/time/clock.h"

namespace {
// Nanoseconds since the epoch; the lowest value means "not recorded".
std::atomic<int64_t> g_start_time_ns{std::numeric_limits<int64_t>::min()};
}  // namespace

void RecordProcessStartTime() {
  g_start_time_ns.store(absl::ToUnixNanos(absl::Now()), std::memory_order_relaxed);
}

absl::Time GetProcessStartTime() {
  const int64_t ns = g_start_time_ns.load(std::memory_order_relaxed);
  if (ns == std::numeric_limits<int64_t>::min()) return absl::InfinitePast();
  return absl::FromUnixNanos(ns);
}
