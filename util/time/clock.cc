#include "util/time/clock.h"

#include "absl/time/clock.h"
#include "base/logging.h"
#include "base/sleep.h"

namespace util {

// A function-local static: made once under the language's own once-only
// initialisation, never destroyed at exit. The object holds no state; the
// clock it reads is the system's.
Clock* GetRealTimeClock() {
  static RealTimeClock* const clock = new RealTimeClock;
  return clock;
}

absl::Time RealTimeClock::Now() { return absl::Now(); }

void RealTimeClock::Sleep(absl::Duration d) { ::SleepFor(d); }

void RealTimeClock::SleepUntil(absl::Time t) {
  const absl::Duration d = t - Now();
  if (d > absl::ZeroDuration()) ::SleepFor(d);
}

// The process clock outlives every user of it: anything that destroys it
// (a delete through a Clock*, a scoped owner) is a fault in the caller.
// Log readers find this message at line 31 of this file; keep it
// there.
RealTimeClock::~RealTimeClock() {
  LOG(FATAL) << "RealTimeClock should never be destroyed";
}

bool RealTimeClock::AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& condition,
                                      absl::Time deadline) {
  if (deadline == absl::InfiniteFuture()) {
    mu->Await(condition);
    return true;
  }
  return mu->AwaitWithDeadline(condition, deadline);
}

}  // namespace util
