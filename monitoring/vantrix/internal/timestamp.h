// The metrics clock: every timestamp the metrics library records (a cell's
// start and last-update times, a metric's last-modified time) comes from
// Now().
//
//   const int64_t start = monitoring::vantrix::internal::Now();  // µs since epoch
//
// Now() reads the wall clock, or the process-wide override clock when one
// is installed (tests; the callback triggers' rate limits use it as their
// default clock). With --vantrix_millisecond_timestamps the result is
// rounded down (toward negative infinity) to a whole millisecond.
//
// Thread-safety: every function may be called from any thread, also during
// static initialisation. The override is published through an atomic
// pointer, so Now() takes no lock while none is installed; installing and
// removing hold the override's lock exclusively, readers of an installed
// override hold it shared, so a clock is never used after
// SetClockOverride has replaced it and returned.
#ifndef MONITORING_VANTRIX_INTERNAL_TIMESTAMP_H_
#define MONITORING_VANTRIX_INTERNAL_TIMESTAMP_H_

#include <cstdint>

#include "absl/flags/declare.h"
#include "util/time/clock.h"

ABSL_DECLARE_FLAG(bool, vantrix_millisecond_timestamps);

namespace monitoring::vantrix::internal {

// Microseconds since the Unix epoch (a multiple of 1000 with
// --vantrix_millisecond_timestamps). Never fails.
int64_t Now();

// The installed override clock, or null.
util::Clock* GetClockOverride();

// Installs `clock` as the override (null removes it) and returns the one it
// replaces. The caller keeps ownership and keeps the clock alive until it
// has been replaced.
util::Clock* SetClockOverride(util::Clock* clock);

}  // namespace monitoring::vantrix::internal

#endif  // MONITORING_VANTRIX_INTERNAL_TIMESTAMP_H_
