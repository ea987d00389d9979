#include "file/bandwidthlimit/rate_limit_clock.h"

#include <chrono>

#include "absl/time/clock.h"
#include "thread/sleep.h"

namespace file::bandwidthlimit {
namespace {

class SystemRateLimitClock final : public RateLimitClock {
 public:
  absl::Time Now() override { return absl::Now(); }

  // Least stand-in for the thread library's cycle timer (its counter and the
  // frequency from which its constants are computed): the steady clock in
  // nanoseconds. The cycle timer replaces these two once it exists.
  int64_t CycleCounter() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  double CycleFrequency() override { return 1e9; }

  void Sleep(absl::Duration duration) override { ::SleepFor(duration); }
};

}  // namespace

RateLimitClock* RateLimitClock::Default() {
  static RateLimitClock* const clock = new SystemRateLimitClock;
  return clock;
}

}  // namespace file::bandwidthlimit
