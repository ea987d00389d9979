// The heap leak checker, and the project's leak-check interface.
//
// The checker itself is still its least form: this program runs without it
// (it links only the allocator's minimal library), so it is never active and
// its start-up stage does nothing. The failure handling's checker replaces
// these in place. The names are the project's own.
//
// The leak-check interface below is what code calls to say that memory is
// kept on purpose: an object that is never freed, a range whose words hold
// live pointers, a scope whose allocations are never leaks. Code calls these
// functions, never a leak checker directly, so that every checker the
// process may run hears of it:
//   - the heap leak checker, when it is active;
//   - the sanitizer's leak checker, in builds with AddressSanitizer;
//   - otherwise absl's leak-check interface (which does nothing in a build
//     of absl without a leak checker).
//
// Example:
//   static Registry* registry = quorix::IgnoreLeak(new Registry);
//   {
//     quorix::LeakCheckDisabler disabler;  // allocations here are never leaks
//     ...
//   }
//
// Thread-safety: any thread. None of these allocate.
#ifndef BASE_HEAP_CHECKER_H_
#define BASE_HEAP_CHECKER_H_

#include <cstddef>

#include "absl/debugging/leak_check.h"

namespace quorix {

class HeapLeakChecker {
 public:
  HeapLeakChecker() = delete;
  // Whether whole-program leak checking is on: false.
  static bool IsActive();
};

// Marks the heap object that starts at `ptr` as kept on purpose: it and
// what it points to are never reported. A null pointer is ignored.
void DoIgnoreLeak(const void* ptr);

// Returns `ptr` after marking it as kept on purpose (see DoIgnoreLeak).
template <typename T>
T* IgnoreLeak(T* ptr) {
  DoIgnoreLeak(ptr);
  return ptr;
}

// Registers [ptr, ptr + size) as a range whose words are roots: heap objects
// they point to are live. Undo with UnRegisterLivePointers(ptr, size).
void RegisterLivePointers(const void* ptr, size_t size);
void UnRegisterLivePointers(const void* ptr, size_t size);

// While an object of this class lives, the calling thread's allocations are
// never reported as leaks. Scopes nest. Must be destroyed on the thread that
// made it.
class LeakCheckDisabler {
 public:
  LeakCheckDisabler();
  ~LeakCheckDisabler();
  LeakCheckDisabler(const LeakCheckDisabler&) = delete;
  LeakCheckDisabler& operator=(const LeakCheckDisabler&) = delete;

 private:
  absl::LeakCheckDisabler absl_disabler_;
};

}  // namespace quorix

// The checker's start-up stage, run once by start-up: nothing to do.
void StartHeapLeakChecker();

#endif  // BASE_HEAP_CHECKER_H_
