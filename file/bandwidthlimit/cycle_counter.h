// The cycle counter with which a RateLimit times its own sleeps, to learn
// how much longer (or shorter) they take than asked.
//
// The default reads the CPU's cycle counter behind the cycle timer
// (base/timer.h) with its frequency; the rate limit halves the readings and
// the frequency itself, as the cycle timer does. Tests put a counter of
// their own in its place. The time itself and the sleeping go through
// util::Clock.
//
// Thread-safety: implementations must allow calls from any thread; the
// default does.
#ifndef FILE_BANDWIDTHLIMIT_CYCLE_COUNTER_H_
#define FILE_BANDWIDTHLIMIT_CYCLE_COUNTER_H_

#include <cstdint>

namespace file::bandwidthlimit {

class CycleCounter {
 public:
  CycleCounter() = default;
  CycleCounter(const CycleCounter&) = delete;
  CycleCounter& operator=(const CycleCounter&) = delete;
  virtual ~CycleCounter() = default;

  // A reading: non-decreasing, Frequency() counts per second.
  virtual int64_t Read() = 0;
  // Counts per second of Read(); above 0.
  virtual double Frequency() = 0;

  // The CPU cycle counter at its frequency. Never destroyed.
  static CycleCounter* Default();
};

}  // namespace file::bandwidthlimit

#endif  // FILE_BANDWIDTHLIMIT_CYCLE_COUNTER_H_
