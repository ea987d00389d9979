// ThreadStackRecord: where the thread library put a thread's stack.
//
// Every thread the library starts (thread/thread.h) and every thread that
// registers itself (RegisterCurrentThread, thread/live_thread.h) points
// `current_thread_stack_record` at its record for its whole life; the main
// thread's record has start 0 (the library did not create that stack). A
// thread the library never saw has a null pointer. The stack-bound readers
// of base/thread_stack.h read it.
//
// Header-only so that the failure handling reads it without linking the
// thread library.
//
// Thread-safety: a record belongs to its thread; it is read on that thread
// (signal handlers included).
#ifndef THREAD_THREAD_STACK_RECORD_H_
#define THREAD_THREAD_STACK_RECORD_H_

#include <cstddef>
#include <cstdint>

struct ThreadStackRecord {
  // Lowest address of the stack mapping; 0 when the library did not create
  // the stack (the main thread).
  uintptr_t stack_start = 0;
  // Bytes of the whole mapping, guard included.
  size_t stack_size = 0;
  // Bytes at the low end that are not usable.
  size_t guard_size = 0;
};

namespace thread {
// The calling thread's record, or null.
inline constinit thread_local ThreadStackRecord* current_thread_stack_record = nullptr;
}  // namespace thread

#endif  // THREAD_THREAD_STACK_RECORD_H_
