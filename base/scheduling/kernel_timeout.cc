/*
 * Builds and reads the one-word KernelTimeout, keeping every stored nanosecond count at most
 * kMaxNanos so the shifted word never reaches all ones, and turns a relative span into a real-time
 * point when a caller needs one.
 */
#include "base/scheduling/kernel_timeout.h"

#include <algorithm>
#include <limits>

#include "absl/time/clock.h"

namespace base::scheduling {
namespace {

constexpr int64_t kNanosPerSecond = 1000 * 1000 * 1000;
// The largest nanosecond count that fits beside the kind bit.
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max() >> 1;

}  // namespace

int64_t SteadyClockNanos() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kNanosPerSecond + now.tv_nsec;
}

KernelTimeout KernelTimeout::At(absl::Time t) {
  if (t == absl::InfiniteFuture()) return Never();
  int64_t nanos = absl::ToUnixNanos(t);  // saturates
  // Zero and negative points become 1, so 0 is never stored; the shift leaves bit 0 clear, which
  // marks an absolute point.
  nanos = std::clamp<int64_t>(nanos, 1, kMaxNanos);
  return KernelTimeout(static_cast<uint64_t>(nanos) << 1);
}

KernelTimeout KernelTimeout::Relative(absl::Duration d) {
  if (d == absl::InfiniteDuration()) return Never();
  const int64_t span = std::max<int64_t>(absl::ToInt64Nanoseconds(d), 0);
  const int64_t now = SteadyClockNanos();
  // The comparison keeps now + span from overflowing: for example, now 1,000,000,000 and 5 ms give
  // end 1,005,000,000 and the word 2,010,000,001.
  const int64_t end = span > kMaxNanos - now ? kMaxNanos : now + span;
  return KernelTimeout(static_cast<uint64_t>(end) << 1 | 1);
}

absl::Duration KernelTimeout::Remaining() const {
  if (!has_timeout()) return absl::InfiniteDuration();
  // Each kind is measured against its own clock: the steady clock for the end of a relative span,
  // real time for an absolute point.
  const int64_t left = is_relative() ? nanos() - SteadyClockNanos()
                                     : nanos() - absl::GetCurrentTimeNanos();
  return absl::Nanoseconds(std::max<int64_t>(left, 0));
}

int64_t KernelTimeout::MakeAbsNanos() const {
  if (!has_timeout()) return std::numeric_limits<int64_t>::max();
  if (is_absolute()) return nanos();
  // Adds what is left on the steady clock to the current real time, saturating at INT64_MAX
  // instead of wrapping.
  const int64_t left = std::max<int64_t>(nanos() - SteadyClockNanos(), 0);
  const int64_t now = absl::GetCurrentTimeNanos();
  return left > std::numeric_limits<int64_t>::max() - now ? std::numeric_limits<int64_t>::max()
                                                          : now + left;
}

struct timespec KernelTimeout::MakeAbsTimespec() const {
  const int64_t nanos = MakeAbsNanos();
  struct timespec result;
  result.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
  result.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  return result;
}

}  // namespace base::scheduling
