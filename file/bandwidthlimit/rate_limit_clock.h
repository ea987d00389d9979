// The time source and sleep of the copy pacing in file/bandwidthlimit/.
//
// A RateLimit reads the wall clock to measure how long a transfer has run,
// sleeps the copying thread to hold it back, and times each sleep with the
// cycle counter so that it can correct for systematic over- or undersleeping.
// Those four calls go through this interface so that tests can run the
// pacing arithmetic under a fake clock that sleeps in no time.
//
//   class FakeClock : public file::bandwidthlimit::RateLimitClock { ... };
//   FakeClock clock;
//   file::bandwidthlimit::RateLimit limit(1 << 20, RateLimit::kSinceLast,
//                                         /*keep_history=*/false, &clock);
//
// Thread-safety: implementations must allow calls from any thread; the
// default instance does.
#ifndef FILE_BANDWIDTHLIMIT_RATE_LIMIT_CLOCK_H_
#define FILE_BANDWIDTHLIMIT_RATE_LIMIT_CLOCK_H_

#include <cstdint>

#include "absl/time/time.h"

namespace file::bandwidthlimit {

class RateLimitClock {
 public:
  RateLimitClock() = default;
  RateLimitClock(const RateLimitClock&) = delete;
  RateLimitClock& operator=(const RateLimitClock&) = delete;
  virtual ~RateLimitClock() = default;

  // The current time. Times of events and pacing reference points.
  virtual absl::Time Now() = 0;

  // A reading of the cycle counter: non-decreasing, in units of which
  // CycleFrequency() pass per second.
  virtual int64_t CycleCounter() = 0;

  // Counts of CycleCounter() per second. Always above 0.
  virtual double CycleFrequency() = 0;

  // Returns after at least `duration` has passed; at once for a zero or
  // negative duration.
  virtual void Sleep(absl::Duration duration) = 0;

  // The process's clock: absl::Now for the time, the process-wide SleepFor
  // (thread/sleep.h) for sleeping. The cycle counter is, for now, the least
  // stand-in for the thread library's cycle timer: nanoseconds of the steady
  // clock at a frequency of 1e9 per second. Never destroyed.
  static RateLimitClock* Default();
};

}  // namespace file::bandwidthlimit

#endif  // FILE_BANDWIDTHLIMIT_RATE_LIMIT_CLOCK_H_
