// KernelTimeout: the time-out of a blocking wait as the scheduling core and
// the kernel-interface calls pass it: none, an absolute point of the
// real-time clock, or a span measured on the steady clock from when it was
// made.
//
//   KernelTimeout t = KernelTimeout::Relative(absl::Milliseconds(5));
//   ... the wait reissued after an interruption asks for what is left:
//   const int64_t deadline_ns = t.MakeAbsNanos();
//
// The representation is one 64-bit word: all ones means no time-out;
// otherwise bit 0 tells a relative span (1) from an absolute point (0) and the
// other bits hold nanoseconds: since the Unix epoch for an absolute point, on
// the steady clock (CLOCK_MONOTONIC) for the end of a relative span.
//
// Thread-safety: a value type; const operations may run on any thread.
#ifndef BASE_SCHEDULING_KERNEL_TIMEOUT_H_
#define BASE_SCHEDULING_KERNEL_TIMEOUT_H_

#include <time.h>

#include <cstdint>

#include "absl/time/time.h"

namespace base::scheduling {

class KernelTimeout {
 public:
  // No time-out.
  constexpr KernelTimeout() = default;
  static constexpr KernelTimeout Never() { return KernelTimeout(); }

  // Expires at `t` (real-time clock). InfiniteFuture() is no time-out; a
  // point at or before the epoch expires at once (kept as 1 ns).
  static KernelTimeout At(absl::Time t);

  // Expires `d` from now, measured on the steady clock so that a change of
  // the real-time clock does not move it. InfiniteDuration() is no time-out;
  // zero and negative spans expire at once.
  static KernelTimeout Relative(absl::Duration d);

  bool has_timeout() const { return rep_ != kNoTimeout; }
  bool is_absolute() const { return has_timeout() && (rep_ & 1) == 0; }
  bool is_relative() const { return has_timeout() && (rep_ & 1) == 1; }

  // The real-time point at which the time-out expires, in nanoseconds since
  // the epoch: the point itself when absolute (never 0), now plus what is
  // left of the span when relative, INT64_MAX when there is none.
  int64_t MakeAbsNanos() const;

  // MakeAbsNanos() split into seconds and nanoseconds.
  struct timespec MakeAbsTimespec() const;

  // What is left of the time-out from now, floored at zero; InfiniteDuration()
  // when there is none.
  absl::Duration Remaining() const;

  // The raw word (all ones = none).
  uint64_t raw() const { return rep_; }

 private:
  static constexpr uint64_t kNoTimeout = ~uint64_t{0};
  explicit constexpr KernelTimeout(uint64_t rep) : rep_(rep) {}
  int64_t nanos() const { return static_cast<int64_t>(rep_ >> 1); }

  uint64_t rep_ = kNoTimeout;
};

// The steady clock (CLOCK_MONOTONIC) in nanoseconds.
int64_t SteadyClockNanos();

}  // namespace base::scheduling

#endif  // BASE_SCHEDULING_KERNEL_TIMEOUT_H_
