// util::Clock: the one seam through which time-dependent code reads the
// time, sleeps and waits, so that a test can put a clock of its own in the
// place of the wall clock.
//
//   util::Clock* clock = util::GetRealTimeClock();
//   const absl::Time deadline = clock->Now() + absl::Seconds(5);
//   absl::MutexLock lock(&mu);
//   if (!clock->AwaitWithDeadline(&mu, absl::Condition(&ready), deadline)) {
//     ... timed out ...
//   }
//
// A replacement implements all four operations; code that takes a Clock*
// never owns it.
//
// Thread-safety: every operation of every implementation may be called from
// any thread at any time.
#ifndef UTIL_TIME_CLOCK_H_
#define UTIL_TIME_CLOCK_H_

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace util {

class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // The current time of this clock.
  virtual absl::Time Now() = 0;

  // Returns after `d` has passed on this clock; at once when `d` <= 0.
  virtual void Sleep(absl::Duration d) = 0;

  // Returns once this clock has reached `t`; at once when `t` has passed.
  virtual void SleepUntil(absl::Time t) = 0;

  // Waits, releasing `mu` meanwhile, until `condition` holds or this clock
  // reaches `deadline` (absl::InfiniteFuture(): no limit). Returns whether
  // the condition holds on return.
  // REQUIRES: the caller holds `mu`; it holds it again on return.
  virtual bool AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& condition,
                                 absl::Time deadline) = 0;
};

// The wall clock: Now is absl::Now, the sleeps are the runtime's
// SleepFor, AwaitWithDeadline is the mutex's own wait. One object serves the
// whole process; it is made by GetRealTimeClock and never destroyed
// (destroying it is a fatal error).
class RealTimeClock final : public Clock {
 public:
  // Fatal: "RealTimeClock should never be destroyed".
  ~RealTimeClock() override;

  absl::Time Now() override;
  void Sleep(absl::Duration d) override;
  void SleepUntil(absl::Time t) override;
  bool AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& condition,
                         absl::Time deadline) override;

 private:
  friend Clock* GetRealTimeClock();
  RealTimeClock() = default;
};

// The process's RealTimeClock, made on the first call (safe when several
// threads make the first call at once). Always the same object.
Clock* GetRealTimeClock();

}  // namespace util

#endif  // UTIL_TIME_CLOCK_H_
