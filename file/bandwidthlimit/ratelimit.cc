#include "file/bandwidthlimit/ratelimit.h"

#include <algorithm>
#include <limits>

#include "base/logging.h"

namespace file::bandwidthlimit {

RateLimit::RateLimit(int64_t rate, int32_t mode, bool keep_history, util::Clock* clock,
                     CycleCounter* cycles)
    : BandwidthLimit(keep_history, clock), cycles_(cycles), rate_(rate), mode_(mode) {}

double RateLimit::ComputeDelay(int64_t delta) {
  VLOG(5) << "ComputeDelay, delta: " << delta;
  const int64_t bw = CurrentBandwidth();
  if (bw == std::numeric_limits<int64_t>::max()) return 0;
  CHECK(delta >= 0);
  const absl::Time now = clock()->Now();
  if (start_ <= absl::UnixEpoch()) {
    bytes_ = delta;
    start_ = now;
    last_ = now;
    return 0;
  }
  absl::Time reference = last_;
  int64_t d = delta;
  if (mode_ != kSinceLast) {
    reference = start_;
    d = delta + bytes_;
  }
  const double wanted = static_cast<double>(d) / static_cast<double>(bw);
  const double elapsed = absl::ToDoubleSeconds(now - reference);
  VLOG(5) << "wanted: " << wanted << ", elapsed: " << elapsed << ", delta: " << d
          << ", current_bandwidth: " << bw;
  return std::max(wanted - elapsed, 0.0);
}

double RateLimit::Throttle(int64_t bytes) {
  const double delay_ms = ComputeDelay(bytes) * 1000;
  const double sleep_ms = std::max(delay_ms - accumulated_sleep_error_ms_, 0.0);
  // Round to the nearest millisecond. A delay beyond what 64 bits of
  // milliseconds hold (a rate of a few bytes per second and an enormous
  // count) is held at the largest, rather than overflowing the conversion.
  constexpr double kMaxMs = 9.0e18;
  const int64_t ms = static_cast<int64_t>(std::min(sleep_ms, kMaxMs) + 0.5);
  double actual_ms = 0;
  if (ms > 0) {
    const int64_t before = cycles_->Read();
    clock()->Sleep(absl::Milliseconds(ms));
    const int64_t after = cycles_->Read();
    // Both readings and the frequency are halved, as the cycle timer's
    // constants are; a first reading below 2 (a counter not running) gives 0.
    const int64_t half_before = before / 2;
    if (half_before > 0) {
      const double cycles_per_ms = cycles_->Frequency() * 0.5 / 1000;
      actual_ms = static_cast<double>(after / 2 - half_before) / cycles_per_ms;
    }
  }
  VLOG(5) << " time_diff: " << delay_ms;
  const double sleep_error = actual_ms - sleep_ms;
  VLOG(5) << " sleep_time: " << sleep_ms << " sleep_error: " << sleep_error
          << " accumulated_sleep_error_ms_: " << accumulated_sleep_error_ms_;
  accumulated_sleep_error_ms_ = (sleep_error + 3 * accumulated_sleep_error_ms_) * 0.25;
  last_ = clock()->Now();
  bytes_ += bytes;
  return sleep_ms / 1000;
}

void RateLimit::Reset() {
  bytes_ = 0;
  start_ = absl::Time();
  last_ = absl::Time();
}

int64_t RateLimit::CurrentBandwidth() { return CapBandwidth(rate_); }

}  // namespace file::bandwidthlimit
