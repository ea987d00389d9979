// Where the main thread's stack lies.
//
// The least form start-up needs: the bounds are recorded once, from the
// thread library's view of the main thread; the failure handling's other
// users (the stack-contents dump) extend it here.
//
// Thread-safety: InitMainThreadStackBounds is meant for the main thread at
// start-up; GetMainThreadStackBounds may be called from any thread after it.
#ifndef BASE_THREAD_STACK_H_
#define BASE_THREAD_STACK_H_

#include <cstdint>

// Records the main thread's stack bounds, once per process; later calls
// return at once. Call it on the main thread.
void InitMainThreadStackBounds();

// The recorded bounds: *bottom the lowest address, *top one past the highest.
// False (and both untouched) before InitMainThreadStackBounds.
bool GetMainThreadStackBounds(uintptr_t* bottom, uintptr_t* top);

// The calling thread's stack, from the thread library's record of it
// (thread/thread_stack_record.h); a record with start 0 reads the main
// thread's bounds. *low is the lowest usable address (above the guard),
// *high the address of the last 8-byte word. False, both 0 and one line
// "<file>:<line>: Unable to find current thread <tid>" on standard error
// when the thread has no record. Safe in signal handlers.
bool GetCurrentThreadStackBounds(uint64_t* low, uint64_t* high);

// The usable bytes of the calling thread's stack, or -1 (with the line
// above) when the thread has no record.
int64_t GetCurrentThreadStackSize();

// The bytes between the current stack position and the low bound; -1 when
// unknown or when the position lies outside the bounds.
int64_t GetCurrentThreadStackRemaining();

#endif  // BASE_THREAD_STACK_H_
