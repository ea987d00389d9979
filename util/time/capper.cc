#include "util/time/capper.h"

#include <algorithm>

#include "base/logging.h"
#include "util/time/clock.h"

namespace util {

// How the cadence is kept: next_ is the start of the next slot. A call at
// `now` past it passes; if it comes less than interval + slack after the
// slot, the following slot is counted from the missed one, so an event
// stream running slightly late keeps its long-run rate; a later call starts
// the schedule afresh from now, so that a long pause does not turn into a
// burst of catching up.
void Capper::Advance(absl::Time now) {
  const absl::Duration behind = now - next_;
  next_ = (behind < interval_ + slack_ ? next_ : now) + interval_;
}

bool Capper::Allow() {
  if (mode_ == 0) return false;
  if (mode_ == -1) return true;
  absl::MutexLock lock(&mu_);
  const absl::Time now = clock_->Now();
  if (next_ > now) return false;
  Advance(now);
  return true;
}

// The interval is the time library's conversion of 1 / per_sec seconds
// (an infinite or negative duration for the rates the check refuses, never
// undefined). A rate of 0 or below, or not a number, is a caller's fault
// and never reaches a schedule. The first event may pass at construction
// time.
// Log readers find the check at line 40 of this file; keep it there.
Capper::Capper(double per_sec, absl::Duration slack)
    : CapperInterface(GetRealTimeClock()), slack_(slack) {
  interval_ = absl::Seconds(1.0 / per_sec);
  CHECK(per_sec > 0.0);
  next_ = clock_->Now();
}

bool Capper::Wait() {
  if (mode_ == 0) return false;
  if (mode_ == -1) return true;
  absl::MutexLock lock(&mu_);
  absl::Time now = clock_->Now();
  if (first_wait_) {
    first_wait_ = false;
    next_ = now + interval_;
    return true;
  }
  bool slept = false;      // whether the previous iteration slept
  bool corrected = false;  // whether this call has spun (and scaled the correction)
  for (;;) {
    const absl::Duration remaining = next_ - now;
    if (remaining <= absl::ZeroDuration()) {
      if (slept) {
        // Woke `now - next_` late: sleep that much less (ten times over)
        // from now on, and keep the cadence.
        sleep_correction_ += 10 * (now - next_);
        next_ += interval_;
      } else {
        Advance(now);
      }
      return true;
    }
    if (slept) {
      // Woke `remaining` early: sleep longer from now on.
      sleep_correction_ = std::max(absl::ZeroDuration(), sleep_correction_ - 2 * remaining);
    }
    // The correction is read, and scaled after a spin, before the mutex is
    // released, so that it only ever changes under the mutex.
    const absl::Duration sleep = remaining - sleep_correction_;
    const bool spin = sleep <= kMaxSpin;
    if (spin && !corrected) {
      corrected = true;
      sleep_correction_ *= 0.9;
    }
    mu_.Unlock();
    if (!spin) clock_->Sleep(sleep);
    slept = !spin;
    mu_.Lock();
    now = clock_->Now();
  }
}

void Capper::SetClock(Clock* clock) {
  absl::MutexLock lock(&mu_);
  clock_ = clock;
  next_ = clock_->Now();
}

}  // namespace util
