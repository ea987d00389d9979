// The heap leak checker.
//
// The least form start-up needs: this program runs without the checker
// (it links only the allocator's minimal library), so it is never active
// and its start-up stage does nothing. The failure handling's checker
// replaces these in place. The names are the project's own.
//
// Thread-safety: any thread.
#ifndef BASE_HEAP_CHECKER_H_
#define BASE_HEAP_CHECKER_H_

namespace quorix {

class HeapLeakChecker {
 public:
  HeapLeakChecker() = delete;
  // Whether whole-program leak checking is on: false.
  static bool IsActive();
};

}  // namespace quorix

// The checker's start-up stage, run once by start-up: nothing to do.
void StartHeapLeakChecker();

#endif  // BASE_HEAP_CHECKER_H_
