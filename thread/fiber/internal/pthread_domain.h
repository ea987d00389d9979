// PthreadDomain: the fiber domain that needs nothing from the kernel beyond
// threads and semaphores. Every task gets a kernel thread of its own for its
// whole life; the scheduler tree decides how many of those threads run task
// code at once. A blocked task parks its thread on the thread's own
// semaphore; a wake-up that gives it a slot posts that semaphore.
//
//   PthreadDomain* domain = PthreadDomain::Create("compat", 2);
//   auto* root = new thread::OrderedScheduler(thread::OrderedScheduler::kFifo, domain);
//   base::scheduling::DomainWakeupAndDispatch(
//       domain->CreateSchedulable(root, &Entry, argument));
//
// A task starts on a new thread ("<domain>-PDomainT") when it first gets a
// slot, unless a thread whose task just finished takes it over. Binding a
// task twice and unexpected semaphore errors are fatal.
//
// Thread-safety: any thread may create and wake tasks; Block and HandOff run
// on the calling task's own thread.
#ifndef THREAD_FIBER_INTERNAL_PTHREAD_DOMAIN_H_
#define THREAD_FIBER_INTERNAL_PTHREAD_DOMAIN_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "base/scheduling/domain.h"

namespace thread::internal {

class PthreadDomain : public base::scheduling::Domain {
 public:
  using Schedulable = base::scheduling::Schedulable;
  using KernelTimeout = base::scheduling::KernelTimeout;
  static constexpr uint32_t kSchedulableManagedFlagBound = Schedulable::kManagedFlagBound;

  // Builds and registers a domain; its root scheduler is the caller's to
  // build. Lives for the process in this program.
  static PthreadDomain* Create(std::string name, int32_t concurrency);

  Schedulable* CreateSchedulable(base::scheduling::Scheduler* scheduler,
                                 base::scheduling::EntryRoutine entry, void* argument) override;
  void Wakeup(Schedulable* task) override;
  bool Block(Schedulable* self, KernelTimeout deadline) override;
  bool HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) override;
  bool BindSchedulable(void* self, Schedulable* task, Bound* out) override;

  // Domain threads alive now.
  int64_t live_threads() const { return live_threads_.load(std::memory_order_acquire); }
  // Domain threads made so far (tests).
  int64_t threads_created() const { return threads_created_.load(std::memory_order_relaxed); }

 private:
  friend class PthreadDomainThread;
  PthreadDomain(std::string name, int32_t concurrency);

  const int32_t default_stack_size_;
  std::atomic<int64_t> live_threads_{0};
  std::atomic<int64_t> threads_created_{0};
};

}  // namespace thread::internal

#endif  // THREAD_FIBER_INTERNAL_PTHREAD_DOMAIN_H_
