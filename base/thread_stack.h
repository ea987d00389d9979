// Where the calling thread's stack lies.
//
//   uint64_t low, high;
//   if (GetCurrentThreadStackBounds(&low, &high)) ...  // [low, high + 8)
//
// For a thread of the thread library the bounds come from its
// ThreadStackRecord (thread/thread_stack_record.h). For the main thread they
// are derived once from what the kernel put at the top of its stack (the
// auxiliary vector's strings and the environment) and the soft
// RLIMIT_STACK. Start-up computes them as its very first step; the
// accessors compute them on first use otherwise.
//
// Used by the failure handler (stack overflow, raw stack words), the stack
// unwinders, and the thread library's report of used stack.
//
// Thread-safety: any thread. After the main bounds are computed the
// accessors only read published values and the calling thread's record:
// they take no lock and allocate nothing, and may run in a signal handler.
#ifndef BASE_THREAD_STACK_H_
#define BASE_THREAD_STACK_H_

#include <cstdint>

// Computes the main thread's bounds, once per process; later calls return at
// once. A thread that finds another one computing waits until it is done.
void InitMainThreadStackBounds();

// The calling thread's stack: `*low` the lowest usable address, `*high` the
// address of its last 8-byte word. For a thread without a record, writes
// the "Unable to find current thread" line (ReportUnknownThread), sets both
// to 0 and returns false.
bool GetCurrentThreadStackBounds(uint64_t* low, uint64_t* high);

// Usable bytes of the calling thread's stack, or -1 (after the report) for
// a thread without a record.
int64_t GetCurrentThreadStackSize();

// Bytes between the caller's position and the low bound, or -1 when that
// position is not inside the bounds or the thread has no record (reported).
int64_t GetCurrentThreadStackRemaining();

// Whether the calling thread runs on a stack the thread library did not
// create (its record's stack start is 0), as the main thread does.
bool CurrentThreadUsesMainStack();

// Writes "<file>:<line>: Unable to find current thread <tid>\n" to
// standard error with one write of at most 95 bytes. Allocates nothing.
void ReportUnknownThread();

#endif  // BASE_THREAD_STACK_H_
