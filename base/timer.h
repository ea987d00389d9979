// The cycle timer: the CPU's cycle counter and the constants that convert
// its readings into time.
//
// The timer's readings are the cycle counter halved (so that they stay
// positive and far from overflow as signed 64-bit numbers), and its cps
// (cycles per second) is the counter's frequency times 0.5 to match.
// CycleTimerNow() is the one place that halves; every other constant here is
// on that scale.
//
//   const base::CycleTimerConstants& timer = base::InitCycleTimerOnce();
//   const int64_t start = base::CycleTimerNow();
//   ...
//   const double elapsed_ms = (base::CycleTimerNow() - start) * timer.ms_per_cycle;
//
// Thread-safety: any thread. The constants are computed once and read
// without locks afterwards.
#ifndef BASE_TIMER_H_
#define BASE_TIMER_H_

#include <cstdint>

namespace base {

// The raw cycle counter (rdtsc) and its frequency in counts per second.
int64_t CycleClockNow();
double CycleClockFrequency();

// A reading of the cycle timer: CycleClockNow() halved.
int64_t CycleTimerNow();

struct CycleTimerConstants {
  double cycles_per_second;  // cps
  double seconds_per_cycle;  // 1 / cps
  double cycles_per_ms;      // cps / 1,000
  double ms_per_cycle;       // 1,000 / cps
  double cycles_per_us;      // cps / 1,000,000
  double us_per_cycle;       // 1,000,000 / cps
};

// The constants for a cycle counter of `cycle_clock_frequency` counts per
// second: cps = the frequency x 0.5. A frequency that gives cps of 0 or less
// is a fatal check ("cps > 0.0").
CycleTimerConstants CycleTimerConstantsFor(double cycle_clock_frequency);

// The process's constants, computed from CycleClockFrequency() on the first
// call; later calls return them at once.
const CycleTimerConstants& InitCycleTimerOnce();

}  // namespace base

#endif  // BASE_TIMER_H_
