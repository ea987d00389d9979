// Sleeping that survives signals.
#ifndef THREAD_SLEEP_H_
#define THREAD_SLEEP_H_

#include "absl/time/time.h"

// Returns after at least `duration` has passed. Sleeps in bounded slices and
// resumes a slice that a signal interrupted. A zero or negative duration
// returns at once.
void SleepFor(absl::Duration duration);

#endif  // THREAD_SLEEP_H_
