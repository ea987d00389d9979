// ThreadStackRecord: where the thread library put a thread's stack.
//
// The least form that the stack bounds need (base/thread_stack.h): a
// thread-local pointer to the calling thread's record, and the main
// thread's record (stack start 0: a stack the library did not create). The
// native threads of the thread library fill it in place.
//
//   static ThreadStackRecord record{start, size, guard};
//   SetCurrentThreadStackRecord(&record);  // in the new thread
//
// Thread-safety: each thread reads and sets its own pointer; reading it is
// one thread-local load, safe in a signal handler.
#ifndef THREAD_THREAD_STACK_RECORD_H_
#define THREAD_THREAD_STACK_RECORD_H_

#include <cstddef>
#include <cstdint>

struct ThreadStackRecord {
  // Lowest address of the thread's stack mapping; 0 when the library did
  // not create the stack (the main thread).
  uintptr_t stack_start = 0;
  // Bytes of the whole mapping, guard included.
  size_t stack_size = 0;
  // Bytes at the low end that are not usable.
  size_t guard_size = 0;
};

// The calling thread's record, or null for a thread the library has not
// seen. The main thread has one from static initialisation on.
ThreadStackRecord* CurrentThreadStackRecord();

// Makes `record` (which must outlive the thread, or be replaced first) the
// calling thread's record; null removes it.
void SetCurrentThreadStackRecord(ThreadStackRecord* record);

#endif  // THREAD_THREAD_STACK_RECORD_H_
