#include "base/timer.h"

#include <x86intrin.h>

#include "absl/base/internal/sysinfo.h"
#include "base/logging.h"

namespace base {

// The time-stamp counter, which counts at the nominal CPU frequency on the
// x86-64 processors this program runs on.
int64_t CycleClockNow() { return static_cast<int64_t>(__rdtsc()); }

double CycleClockFrequency() { return absl::base_internal::NominalCPUFrequency(); }

int64_t CycleTimerNow() { return CycleClockNow() >> 1; }

CycleTimerConstants CycleTimerConstantsFor(double cycle_clock_frequency) {
  // Readings are halved, so the timer counts at half the frequency.
  const double cps = cycle_clock_frequency * 0.5;
  CHECK(cps > 0.0);
  return CycleTimerConstants{
      .cycles_per_second = cps,
      .seconds_per_cycle = 1.0 / cps,
      .cycles_per_ms = cps / 1000.0,
      .ms_per_cycle = 1000.0 / cps,
      .cycles_per_us = cps / 1000000.0,
      .us_per_cycle = 1000000.0 / cps,
  };
}

const CycleTimerConstants& InitCycleTimerOnce() {
  static const CycleTimerConstants constants = CycleTimerConstantsFor(CycleClockFrequency());
  return constants;
}

}  // namespace base
