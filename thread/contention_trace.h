// Where the mutex-contention tracer places its trace file.
//
// This is the least form of the tracer: it keeps the directory list that the
// logging set-up hands it; the tracer itself, which writes its file into the
// first of these directories when contention tracing is on, is not built yet.
//
// Thread-safety: both functions may be called from any thread.
#ifndef THREAD_CONTENTION_TRACE_H_
#define THREAD_CONTENTION_TRACE_H_

#include <string>
#include <vector>

// Keeps a copy of `directories` (the log directories). Cannot fail.
void SetContentionTraceDirectories(const std::vector<std::string>& directories);

// The list last set; empty before the first call.
std::vector<std::string> GetContentionTraceDirectories();

#endif  // THREAD_CONTENTION_TRACE_H_
