// util::Capper: lets events through at no more than a given rate per second.
//
//   util::Capper capper(/*per_sec=*/2.0, /*slack=*/absl::Milliseconds(10));
//   if (capper.Allow()) Report();  // at most about two reports a second
//   capper.Wait();                 // blocks until the next event may pass
//
// Events are spaced one interval (1 / per_sec seconds) apart. A caller that
// comes back less than interval + slack after its slot keeps the cadence (the
// next slot follows the missed one); after a longer pause the next event
// passes at once and the schedule restarts from it.
//
// Time comes from a util::Clock: the process's real-time clock until
// SetClock gives another, which the capper does not own and which must
// outlive it.
//
// Thread-safety: Allow, Wait and SetClock may be called from any thread;
// the schedule and Wait's learnt sleep correction change only under the
// capper's mutex, and Wait sleeps and spins with it released.
#ifndef UTIL_TIME_CAPPER_H_
#define UTIL_TIME_CAPPER_H_

#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "util/time/clock.h"

namespace util {

// What a capper offers; the base lets everything through at once.
class CapperInterface {
 public:
  explicit CapperInterface(Clock* clock) : clock_(clock) {}
  CapperInterface(const CapperInterface&) = delete;
  CapperInterface& operator=(const CapperInterface&) = delete;
  virtual ~CapperInterface() = default;

  // Whether one event may pass now (consuming it when so). Never blocks.
  virtual bool Allow() { return true; }
  // Blocks until one event may pass and consumes it; true when it passed.
  virtual bool Wait() { return true; }
  // Reads time from `clock` from now on. REQUIRES: `clock` outlives this.
  virtual void SetClock(Clock* clock) { clock_ = clock; }

 protected:
  Clock* clock_;  // not owned
};

class Capper : public CapperInterface {
 public:
  // At most `per_sec` events a second, on the process's real-time clock; the
  // first event may pass at once. Fatal check "per_sec > 0.0" otherwise.
  Capper(double per_sec, absl::Duration slack);

  // False while the next slot has not come; otherwise true, and the next
  // slot is one interval after this one (or after now, following a pause
  // longer than interval + slack). O(1), no allocation.
  bool Allow() override;

  // The first call passes at once. Later calls sleep on the clock until the
  // next slot (less a correction learnt from earlier sleeps that ended late
  // or early, and spinning instead for the last 100 microseconds), then
  // consume it as Allow does. Returns true.
  bool Wait() override;

  // Reads time from `clock` and restarts the schedule at its now.
  void SetClock(Clock* clock) override;

 private:
  // Longest remaining wait that Wait spins through rather than sleeps.
  static constexpr absl::Duration kMaxSpin = absl::Microseconds(100);

  // The slot after the one that passes at `now`; sets next_.
  void Advance(absl::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Time next_ ABSL_GUARDED_BY(mu_);  // earliest time of the next event
  absl::Duration interval_;               // 1 / per_sec
  const absl::Duration slack_;
  // Subtracted from each of Wait's sleeps: grows by ten times an oversleep,
  // shrinks by twice an early wake-up.
  absl::Duration sleep_correction_ ABSL_GUARDED_BY(mu_) = absl::ZeroDuration();
  absl::Mutex mu_;
  // 0: never allow; -1: always allow; otherwise rate-limited. Nothing changes
  // it: the capper offers no setter, so every capper is rate-limited; the
  // other values are honoured where they are read.
  const int32_t mode_ = 1;
  bool first_wait_ ABSL_GUARDED_BY(mu_) = true;
};

}  // namespace util

#endif  // UTIL_TIME_CAPPER_H_
