// A RateLimitClock for tests: time moves only when the test advances it or
// something sleeps. A sleep takes exactly what was asked plus `oversleep`,
// and the cycle counter moves with the time at `frequency` counts per
// second.
//
// Thread-safety: none; one test thread.
#ifndef FILE_BANDWIDTHLIMIT_FAKE_RATE_LIMIT_CLOCK_H_
#define FILE_BANDWIDTHLIMIT_FAKE_RATE_LIMIT_CLOCK_H_

#include <cstdint>
#include <vector>

#include "absl/time/time.h"
#include "file/bandwidthlimit/rate_limit_clock.h"

namespace file::bandwidthlimit {

class FakeRateLimitClock final : public RateLimitClock {
 public:
  absl::Time Now() override {
    ++now_calls;
    return now;
  }
  int64_t CycleCounter() override { return cycles; }
  double CycleFrequency() override { return frequency; }
  void Sleep(absl::Duration duration) override {
    sleeps.push_back(duration);
    Advance(duration + oversleep);
  }

  // Moves the time and the cycle counter forward by `d`.
  void Advance(absl::Duration d) {
    now += d;
    cycles += static_cast<int64_t>(absl::ToDoubleSeconds(d) * frequency);
  }

  absl::Time now = absl::FromUnixSeconds(1'700'000'000);
  int64_t cycles = 1'000'000;
  double frequency = 2e9;
  absl::Duration oversleep;
  int now_calls = 0;
  std::vector<absl::Duration> sleeps;
};

}  // namespace file::bandwidthlimit

#endif  // FILE_BANDWIDTHLIMIT_FAKE_RATE_LIMIT_CLOCK_H_
