// Process facts kept for the failure handling: the start time, and the least
// forms of the /proc readers that the thread library needs (the whole set
// comes with the failure handling's readers).
//
// Thread-safety: any thread; the start time is one atomic word.
#ifndef BASE_SYSINFO_H_
#define BASE_SYSINFO_H_

#include <cstddef>
#include <string>

#include "absl/time/time.h"

// Stores the current time as the process start time (start-up does, once).
void RecordProcessStartTime();

// The stored start time; absl::InfinitePast() before RecordProcessStartTime.
absl::Time GetProcessStartTime();

// Reads at most `max_size` bytes of the file `spec` into `*output`, which
// ends up holding exactly what was read. `spec` may hold "%d" for the process
// id (`pid`, 0 meaning this process). Returns the count, or -1 (and an empty
// `*output`) when the file cannot be opened or read.
int ReadProcFileToString(const char* spec, int pid, size_t max_size, std::string* output);

// Whether a tracer (a debugger, strace) is attached: the "TracerPid:" value
// of /proc/self/status is not 0.
bool IsBeingTraced();

#endif  // BASE_SYSINFO_H_
