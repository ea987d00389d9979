// SleepFor: the sleep of the whole runtime, and absl's hook point
// AbslInternalSleepFor (so absl::SleepFor and the mutex library's back-off
// sleep come here too).
//
//   ::SleepFor(absl::Seconds(1));
//
// The calling thread sleeps for the whole duration: a signal that interrupts
// the sleep does not cut it short. Zero and negative durations return at
// once; InfiniteDuration() sleeps forever. For the whole call the thread
// counts as blocked in its thread pool's blocked counter (absl's
// PerThreadSem counter), and a sleep of at least 5 microseconds is reported
// to the thread's scheduling domain as a potentially blocking region, so that
// a fiber domain runs other work meanwhile (shorter back-off sleeps are not,
// so they do not reschedule fibers). errno is left as it was.
//
// Thread-safety: any thread.
#ifndef BASE_SLEEP_H_
#define BASE_SLEEP_H_

#include "absl/time/time.h"

void SleepFor(absl::Duration duration);

#endif  // BASE_SLEEP_H_
