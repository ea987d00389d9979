// Where the mutex-contention tracer places its trace file.
//
// The logging set-up hands over the log directories here; the list is kept
// and passed on to synchronization profiling (ApplySynchTraceFlags,
// base/auxiliary/synchronization_profiling.h), whose trace file goes to the
// first of them that takes it when contention tracing is on.
//
// Thread-safety: both functions may be called from any thread.
#ifndef THREAD_CONTENTION_TRACE_H_
#define THREAD_CONTENTION_TRACE_H_

#include <string>
#include <vector>

// Keeps a copy of `directories` (the log directories) and applies the
// synchronization trace flags to them. Cannot fail.
void SetContentionTraceDirectories(const std::vector<std::string>& directories);

// The list last set; empty before the first call.
std::vector<std::string> GetContentionTraceDirectories();

#endif  // THREAD_CONTENTION_TRACE_H_
