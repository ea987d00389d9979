// Thread marks that the all-thread stack dumps read: whether a thread waits
// for work (idle threads are skipped), and the name of the fiber it runs.
//
//   void Pool::WaitForWork() {
//     thread::ScopedWaitingForWork waiting;
//     ... block until work arrives ...
//   }
//
// Thread-safety: each mark belongs to its thread; it is set and read on that
// thread only (the dumps read it inside their signal handler on the thread).
#ifndef THREAD_THREAD_MARKS_H_
#define THREAD_THREAD_MARKS_H_

#include <cstddef>
#include <cstdint>

#include "absl/strings/string_view.h"

namespace base::scheduling {
struct ThreadState;
}  // namespace base::scheduling

namespace thread {

// Marks the calling thread as waiting for work for the life of the scope
// (value 1 in every use), and restores the previous mark when it ends;
// scopes nest. The mark lives in the thread's synchronization record: a
// thread without a synchronization identity (it never locked, waited or
// slept) is left alone, nothing is saved or set.
class ScopedWaitingForWork {
 public:
  explicit ScopedWaitingForWork(int32_t value = 1);
  ~ScopedWaitingForWork();
  ScopedWaitingForWork(const ScopedWaitingForWork&) = delete;
  ScopedWaitingForWork& operator=(const ScopedWaitingForWork&) = delete;

 private:
  base::scheduling::ThreadState* state_;  // null: nothing was set
  int32_t saved_ = 0;
};

// The calling thread's waiting-for-work mark: 0 normally, the scope's value
// inside a ScopedWaitingForWork, 0 for a thread without an identity.
int32_t CurrentThreadWaitingForWork();

// Sets the calling thread's fiber-name view. The text is not copied: its
// owner keeps it alive while the view points at it.
void SetCurrentFiberName(const char* name, size_t length);

// The calling thread's fiber-name view; empty by default.
absl::string_view CurrentFiberName();

}  // namespace thread

#endif  // THREAD_THREAD_MARKS_H_
