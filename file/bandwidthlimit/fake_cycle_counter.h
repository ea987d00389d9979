// A CycleCounter for tests that moves with a util::Clock (a
// util::FakeClock, say): it reads the clock's time since `start` at
// `frequency` counts per second, from `base`.
//
// Thread-safety: as the clock's.
#ifndef FILE_BANDWIDTHLIMIT_FAKE_CYCLE_COUNTER_H_
#define FILE_BANDWIDTHLIMIT_FAKE_CYCLE_COUNTER_H_

#include <cstdint>

#include "absl/time/time.h"
#include "file/bandwidthlimit/cycle_counter.h"
#include "util/time/clock.h"

namespace file::bandwidthlimit {

class FakeCycleCounter final : public CycleCounter {
 public:
  FakeCycleCounter(util::Clock* clock, absl::Time start) : clock_(clock), start_(start) {}

  int64_t Read() override {
    return base + static_cast<int64_t>(absl::ToDoubleSeconds(clock_->Now() - start_) * frequency);
  }
  double Frequency() override { return frequency; }

  int64_t base = 1'000'000;
  double frequency = 2e9;

 private:
  util::Clock* const clock_;
  const absl::Time start_;
};

}  // namespace file::bandwidthlimit

#endif  // FILE_BANDWIDTHLIMIT_FAKE_CYCLE_COUNTER_H_
