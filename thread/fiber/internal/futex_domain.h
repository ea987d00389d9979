// FutexDomain: the cooperative fiber domain of a standard kernel. Tasks run
// on the domain's threads (a FiberThreadPool, "<domain>-thread_pool"); each
// thread parks, wakes and switches on one 32-bit futex word of its own, and
// a switch goes through kalvorn::Futex::Swap so that, where the kernel can,
// the CPU passes straight from the parking thread to the woken one.
//
//   FutexDomain* domain = FutexDomain::Create("futex-default", 8);
//   auto* root = new thread::OrderedScheduler(thread::OrderedScheduler::kFifo, domain);
//   base::scheduling::DomainWakeupAndDispatch(domain->CreateSchedulable(root, &Entry, arg));
//
// The state word of a thread: kBlocked (-1) parked or about to park, 0
// running with nothing pending, kWakeUpQueued (1) a resume arrived while it
// ran and its next park returns at once. A resume before a park is kept in
// the word, a resume after it is delivered by the futex wake, so none is
// lost; two resumes before a park, or a park of a parked thread, are broken
// invariants (fatal).
//
// A task entering a potentially blocking region gives its slot away; with
// --futex_domain_offload_blocking (the default) its thread swaps to the
// thread of the task that got the slot and comes back after at most 500 ns
// to make its blocking call, so the other task runs at once.
//
// Thread-safety: any thread may create and wake tasks; Block, HandOff and
// the region hooks run on the calling task's own thread.
#ifndef THREAD_FIBER_INTERNAL_FUTEX_DOMAIN_H_
#define THREAD_FIBER_INTERNAL_FUTEX_DOMAIN_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "base/commandlineflags.h"
#include "thread/fiber/internal/common_fiber_domain.h"

DECLARE_V1_FLAG(bool, futex_domain_offload_blocking);

namespace thread::internal {

class FutexDomainThread;

class FutexDomain : public CommonFiberDomain {
 public:
  static constexpr uint32_t kSchedulableManagedFlagBound = Schedulable::kManagedFlagBound;

  // Builds the domain under an empty execution context and registers it.
  // Its root scheduler is the caller's to build.
  static FutexDomain* Create(std::string name, int32_t concurrency);
  // Waits for every domain thread to end.
  ~FutexDomain() override;

  void Wakeup(Schedulable* task) override;
  bool Block(Schedulable* self, KernelTimeout deadline) override;
  bool HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) override;
  void DomainStartPBR(Schedulable* self) override;

  void SpawnThread(Schedulable* task) override;
  bool WaitThread(CommonFiberDomainThread* self, KernelTimeout deadline) override;
  void ResumeThread(CommonFiberDomainThread* thread) override;
  bool SwitchToThread(CommonFiberDomainThread* self, CommonFiberDomainThread* thread,
                      KernelTimeout deadline) override;

  // The thread primitives on state words, public for tests.
  static void Resume(FutexDomainThread* thread);
  // Parks `self` until resumed (true) or until `deadline` (false).
  static bool Wait(FutexDomainThread* self, KernelTimeout deadline);
  // Resumes `next` and parks `current` (true when resumed, false at the
  // deadline). A deadline already passed only resumes `next`.
  static bool SwapTo(FutexDomainThread* current, FutexDomainThread* next, KernelTimeout deadline);

  // Threads made so far (tests).
  int64_t threads_spawned() const { return threads_spawned_.load(std::memory_order_relaxed); }

 protected:
  FutexDomain(std::string name, int32_t concurrency);

 private:
  friend class FutexDomainThread;
  // Waits on after a first futex result `first` (0 or an errno value) while
  // the word is negative; see the .cc.
  static bool AwaitWake(FutexDomainThread* self, int first, KernelTimeout deadline);

  std::atomic<int64_t> threads_spawned_{0};
};

// A thread of a futex domain ("<domain>-SDomainT").
class FutexDomainThread : public CommonFiberDomainThread {
 public:
  static constexpr int32_t kBlocked = -1;
  static constexpr int32_t kWakeUpQueued = 1;

  FutexDomainThread(FutexDomain* domain, base::scheduling::Schedulable* first_task);

  std::atomic<int32_t>* state() { return &state_; }

 protected:
  void ThreadLoop() override;

 private:
  std::atomic<int32_t> state_{0};
};

}  // namespace thread::internal

#endif  // THREAD_FIBER_INTERNAL_FUTEX_DOMAIN_H_
