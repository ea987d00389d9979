/*
 * Sleeps in slices of at most 10 s, resuming an interrupted nanosleep with its remaining time and
 * rereading the clock after every slice.
 */
#include "thread/sleep.h"

#include <cerrno>
#include <ctime>

#include "absl/time/clock.h"

namespace {
// Longest single nanosleep; bounds how late a changed clock is noticed.
constexpr absl::Duration kMaxSlice = absl::Seconds(10);
}  // namespace

void SleepFor(absl::Duration duration) {
  if (duration <= absl::ZeroDuration()) return;
  const absl::Time deadline = absl::Now() + duration;
  absl::Duration left = duration;
  while (left > absl::ZeroDuration()) {
    const absl::Duration slice = left < kMaxSlice ? left : kMaxSlice;
    struct timespec request = absl::ToTimespec(slice);
    struct timespec remaining;
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
      request = remaining;
    }
    // Measuring from the deadline means a slice that ends early keeps the loop going until the
    // deadline passes.
    left = deadline - absl::Now();
  }
}
