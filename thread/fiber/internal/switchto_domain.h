// SwitchToDomain: the cooperative fiber domain of a production kernel that
// offers SwitchTo (kalvorn/api/base/switchto.h). Every running task owns a
// kernel thread of the domain's pool ("<domain>-thread_pool"), and the
// threads hand the CPU to one another directly with SwitchTo instead of
// waking each other through the kernel's run queue: a task that blocks
// parks its thread in a SwitchTo wait, a task that wakes another resumes
// that task's thread by its handle, and a hand-off switches to the next
// task's thread and parks the caller in one call.
//
//   thread::SwitchToDomain* domain = thread::SwitchToDomain::Create("switchto-default", 8);
//   auto* root = new thread::OrderedScheduler(thread::OrderedScheduler::kFifo, domain);
//   base::scheduling::DomainWakeupAndDispatch(domain->CreateSchedulable(root, &Entry, arg));
//
// A task entering a potentially blocking region gives its slot away at
// once; with --switchto_domain_offload_blocking (the default) its thread
// hands its CPU to the thread of the task that got the slot (the offload)
// and goes on into its blocking call, otherwise it only resumes that thread.
//
// The domain has no recoverable errors: a SwitchTo result it does not
// expect ends the process with a raw fatal line ("unexpected error: %d",
// "unexpected error, possible self-resume; return code was %d",
// "unexpected offload return: %lld").
//
// Thread-safety: any thread may create and wake tasks; Block, HandOff and
// the region hooks run on the calling task's own thread. The domain takes no
// lock of its own: SwitchTo orders the hand-offs and the scheduling core's
// slot accounting decides which task may run.
#ifndef THREAD_FIBER_INTERNAL_SWITCHTO_DOMAIN_H_
#define THREAD_FIBER_INTERNAL_SWITCHTO_DOMAIN_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "base/commandlineflags.h"
#include "thread/fiber/internal/common_fiber_domain.h"

DECLARE_V1_FLAG(bool, switchto_domain_offload_blocking);

namespace thread {

class SwitchToDomainThread;

class SwitchToDomain : public CommonFiberDomain {
 public:
  static constexpr uint32_t kSchedulableManagedFlagBound = Schedulable::kManagedFlagBound;

  // Builds the domain under an empty execution context and registers it.
  // Fatal ("SwitchToDomainAvailable() == false") where the kernel lacks
  // SwitchTo. Its root scheduler is the caller's to build.
  static SwitchToDomain* Create(std::string name, int32_t concurrency);
  // Waits for every domain thread to end.
  ~SwitchToDomain() override;

  void Wakeup(Schedulable* task) override;
  bool Block(Schedulable* self, KernelTimeout deadline) override;
  bool HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) override;
  void DomainStartPBR(Schedulable* self) override;

  void SpawnThread(Schedulable* task) override;
  bool WaitThread(CommonFiberDomainThread* self, KernelTimeout deadline) override;
  void ResumeThread(CommonFiberDomainThread* thread) override;
  bool SwitchToThread(CommonFiberDomainThread* self, CommonFiberDomainThread* thread,
                      KernelTimeout deadline) override;

  // Threads made so far (tests).
  int64_t threads_spawned() const { return threads_spawned_.load(std::memory_order_relaxed); }

 private:
  friend class SwitchToDomainThread;
  SwitchToDomain(std::string name, int32_t concurrency);

  // The time-out step of Block and HandOff: the task wakes itself and waits,
  // without deadline, until it holds a slot again.
  void AfterTimeout(Schedulable* self);

  std::atomic<int64_t> threads_spawned_{0};
};

// A thread of a SwitchTo domain ("<domain>-SDomainT").
class SwitchToDomainThread : public CommonFiberDomainThread {
 public:
  SwitchToDomainThread(SwitchToDomain* domain, base::scheduling::Schedulable* first_task);

  // Asks the idle thread to end, and resumes it.
  void Stop() override;

  // The thread's SwitchTo handle: 0 until its loop starts. Every switch,
  // resume and offload aimed at the thread uses it.
  int64_t handle() const { return handle_.load(std::memory_order_acquire); }

 protected:
  void ThreadLoop() override;

 private:
  std::atomic<int64_t> handle_{0};
  // Set by Stop(). An idle thread ends only when asked: its SwitchTo handle
  // is also the one its mutex waits block on between tasks, so a wait may
  // come back for a resume that was not meant for it.
  std::atomic<bool> stop_requested_{false};
};

// The steps that every domain handing the CPU over with SwitchTo shares
// (this one and the switch-to-group domains, thread/fiber/swg_domain*.h).
namespace switchto_internal {

// A wait or switch must end resumed (0 or more) or at its deadline; any
// other result is fatal: "unexpected error: %d" with the positive error.
void CheckWaitResult(long result);

// The thread that runs `task` now: its bound thread, else the one
// GetThreadFor returns (null: a spare or new thread takes it).
CommonFiberDomainThread* ThreadOf(CommonFiberDomain* domain, base::scheduling::Schedulable* task);

// On `self`, a domain thread: binds `task` to it (fatal "schedulable already
// bound" when another thread has it) and runs the task's entry with the
// thread's scheduling link set.
void RunTask(CommonFiberDomainThread* self, base::scheduling::Schedulable* task);

// What a domain thread does after its task `finished` left its slot, which
// picked `next` (or none): true to run the task now in its next-task field,
// false to end. A next task without a thread runs on `self` at once;
// otherwise `self` offers itself as spare while the finished task is
// deleted, then goes idle in the pool: it switches to next's thread
// (SwitchToThread) or waits (WaitThread) until it is given a task, or until
// `stop_requested` is set and it is resumed. An idle thread always takes
// the one resume that ends its idleness, also when its task was set before
// it parked. Next's thread, when `self` does not switch to it, is woken
// with the domain's Wakeup.
bool BetweenTasks(CommonFiberDomainThread* self, base::scheduling::Schedulable* finished,
                  base::scheduling::Schedulable* next, const std::atomic<bool>& stop_requested);

}  // namespace switchto_internal
}  // namespace thread

#endif  // THREAD_FIBER_INTERNAL_SWITCHTO_DOMAIN_H_
