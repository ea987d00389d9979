// The per-thread semaphore on which every absl::Mutex and absl::CondVar of
// the process blocks (absl's hook points AbslInternalPerThreadSemPost and
// AbslInternalPerThreadSemWait, defined in per_thread_sem.cc).
//
// The semaphore of a thread is the first word of its absl thread identity's
// waiter storage (base/scheduling/thread_state.h). A post adds 1, a wait
// subtracts 1. Each post or wait takes one of three ways:
//   1. the thread runs under a scheduling domain (its scheduling link is
//      set): the wait reschedules the thread's schedulable, a post wakes it;
//   2. the kernel offers SwitchTo (PerThreadSemUsesSwitchTo()): the word
//      goes to -1 while its owner blocks in SwitchTo::Wait, and the post that
//      raises it to 0 resumes the owner by its handle;
//   3. otherwise absl's futex waiter waits and posts on the word.
// A post that finds no blocked waiter and a wait that finds a pending post
// make no system call.
//
// Thread-safety: any thread.
#ifndef BASE_PER_THREAD_SEM_H_
#define BASE_PER_THREAD_SEM_H_

namespace base {

// Whether the semaphore blocks through SwitchTo: extended call 2 exists at
// major version 0 and call 1 (SwitchTo) is usable. Probed once per process
// without a lock (concurrent first callers compute the same answer); false
// on a standard kernel.
bool PerThreadSemUsesSwitchTo();

}  // namespace base

#endif  // BASE_PER_THREAD_SEM_H_
