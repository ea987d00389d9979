// The cycle counter with which a RateLimit times its own sleeps, to learn
// how much longer (or shorter) they take than asked.
//
// This is the least stand-in for the thread library's cycle timer (its
// counter and the frequency its constants come from): the default counts
// nanoseconds of the steady clock. Tests put a counter of their own in its
// place; the cycle timer takes the default's place once it exists. The time
// itself and the sleeping go through util::Clock.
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

  // The steady clock in nanoseconds (1e9 per second). Never destroyed.
  static CycleCounter* Default();
};

}  // namespace file::bandwidthlimit

#endif  // FILE_BANDWIDTHLIMIT_CYCLE_COUNTER_H_
