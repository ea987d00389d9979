// Process facts kept for the failure handling: the start time.
//
// The least form start-up needs; the proc-file readers of the failure
// handling extend it here.
//
// Thread-safety: any thread; the start time is one atomic word.
#ifndef BASE_SYSINFO_H_
#define BASE_SYSINFO_H_

#include "absl/time/time.h"

// Stores the current time as the process start time (start-up does, once).
void RecordProcessStartTime();

// The stored start time; absl::InfinitePast() before RecordProcessStartTime.
absl::Time GetProcessStartTime();

#endif  // BASE_SYSINFO_H_
