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

#endif  // BASE_THREAD_STACK_H_
