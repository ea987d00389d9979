// A bandwidth limit in bytes per second that sleeps the copying thread.
//
// Each Throttle(n) accounts for n more bytes and sleeps until the transfer
// is back at the rate (the smaller of the limit's own rate and
// --copy_bwlimit). Two ways of counting:
//  - kSinceLast: each call is paced against the time since the previous
//    Throttle ended (a burst after a stall is not allowed to catch up);
//  - any other mode (kCumulative): the total since the first call is paced
//    against the time since the first call.
// The first call after construction or Reset only starts the clock. Its
// bytes are counted by both ComputeDelay and the Throttle around it, so in
// cumulative mode a first Throttle(n) counts 2n; callers open with
// Throttle(0), as file::CopyBytes does.
//
// Time and sleeps come from a util::Clock; sleeps are timed with a cycle
// counter (cycle_counter.h); a running average of how
// much longer or shorter they took than asked (newest error weighted 1/4) is
// taken off the next sleep, so long transfers converge on the rate. Delays
// below half a millisecond are not slept.
//
// Thread-safety: one transfer at a time, from its thread (the counters are
// not guarded); the event history of the base class is.
#ifndef FILE_BANDWIDTHLIMIT_RATELIMIT_H_
#define FILE_BANDWIDTHLIMIT_RATELIMIT_H_

#include <cstdint>

#include "absl/time/time.h"
#include "file/bandwidthlimit/bandwidthlimit.h"
#include "file/bandwidthlimit/cycle_counter.h"
#include "util/time/clock.h"

namespace file::bandwidthlimit {

class RateLimit : public BandwidthLimit {
 public:
  static constexpr int32_t kCumulative = 0;
  static constexpr int32_t kSinceLast = 1;

  // `rate` in bytes per second, 0 or less for none of its own (only
  // --copy_bwlimit applies). `mode` kSinceLast or any other value for
  // cumulative. `clock`: see BandwidthLimit; `cycles` (not owned, outlives
  // the limit) times the sleeps.
  RateLimit(int64_t rate, int32_t mode, bool keep_history,
            util::Clock* clock = util::GetRealTimeClock(),
            CycleCounter* cycles = CycleCounter::Default());

  // Sleeps for ComputeDelay(bytes) less the average sleep error, rounded to
  // whole milliseconds, then counts the bytes. Returns the seconds asked for
  // (not those slept); 0 when unlimited.
  double Throttle(int64_t bytes) override;

  // Seconds still owed after `delta` more bytes; 0 when unlimited (without
  // reading the clock) and on the first call. REQUIRES: delta >= 0 when
  // limited (fatal otherwise).
  double ComputeDelay(int64_t delta) override;

  // Makes the next ComputeDelay a first call. The sleep-error average stays.
  void Reset() override;

  // CapBandwidth(rate).
  int64_t CurrentBandwidth() override;

  double accumulated_sleep_error_ms() const { return accumulated_sleep_error_ms_; }

 private:
  CycleCounter* const cycles_;
  const int64_t rate_;
  const int32_t mode_;
  double accumulated_sleep_error_ms_ = 0;
  int64_t bytes_ = 0;
  absl::Time start_;  // The zero time (epoch) until the first ComputeDelay.
  absl::Time last_;
};

}  // namespace file::bandwidthlimit

#endif  // FILE_BANDWIDTHLIMIT_RATELIMIT_H_
