// SwgDomain: the cooperative fiber domain of a production kernel that offers
// switch-to groups (kalvorn/api/base/switchto_group.h). Like the SwitchTo
// domain (thread/fiber/internal/switchto_domain.h) it runs every task on a
// kernel thread of its own ("<domain>-WorkerT") and hands the CPU between
// those threads with SwitchTo; unlike it, the worker threads are members of
// one switch-to group whose CPUs a fixed set of designate threads owns, one
// per root slot ("<domain>_designate_<i>"). When a member blocks in the
// kernel, its designate gets the CPU back and gives the member's slot to
// another runnable task; when the member wakes, the designate asks the
// scheduling core for a slot for it again. A task blocking in a system call
// therefore never idles a slot, and potentially blocking regions need no
// work on the task's side.
//
//   base::scheduling::Domain* d = thread::internal::CreateSwgDomain("swg-io", 4);
//   if (d == nullptr) ... no switch-to groups here: choose another kind ...
//
// The state of a member: `running` (its task holds a slot), `preempted` (a
// designate took the slot while the member was blocked in the kernel),
// `rerun` (it woke while still holding its slot: run it again when it next
// gives the CPU back) and `parked` (it waits inside the group and runs again
// only on a designate's CPU: it is requeued in the group, never resumed
// directly). The first three change under the member's spin lock; `parked`,
// and `running` for a member about to run, are also written without it by
// whichever thread takes a parked member out of the group, so all four are
// atomic bytes (release stores, acquire loads).
//
// An ending member leaves the group and then waits, on each designate's
// generation word, until every designate has begun a new pass (the exit
// barrier): from then on no designate still works with the member's object.
//
// Unexpected kernel results are fatal, with the fixed lines quoted in the
// code ("unexpected error: %d", "Check %s failed: %s").
//
// Thread-safety: designates, members and any thread that wakes a task run at
// once. A designate takes a member identity's link lock before the member's
// lock, never the other way round. The domain holds no lock of its own.
#ifndef THREAD_FIBER_SWG_DOMAIN_H_
#define THREAD_FIBER_SWG_DOMAIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/internal/spinlock.h"
#include "base/commandlineflags.h"
#include "base/scheduling/thread_state.h"
#include "kalvorn/api/base/switchto_group.h"
#include "thread/fiber/internal/common_fiber_domain.h"
#include "thread/thread.h"

DECLARE_V1_FLAG(bool, swg_domain_enable_with_tsan);
DECLARE_V1_FLAG(bool, swg_domain_v2);

// The first version of the domain. Its classes are named as those of the
// second version (thread/fiber/swg_domain_v2.h) and share nothing with them.
namespace thread::swg_v1 {

class SwgDomain;
class SwgWorkerThread;

// A thread that owns one of the group's CPUs and runs members on it.
class DesignateThread : public ::Thread {
 public:
  explicit DesignateThread(SwgDomain* domain, int index);

  // Raised at the top of every pass while members wait to end; the futex
  // word of the exit barrier.
  std::atomic<int32_t>& generation() { return generation_; }
  void set_exiting() { exiting_.store(true, std::memory_order_release); }

 protected:
  void Run() override;

 private:
  // Gives the designate's CPU to `member` until the member gives it back,
  // and decides what runs next (see the .cc).
  void RunMember(SwgWorkerThread* member);
  // `member` woke inside the group while not parked.
  void WakeupStep(SwgWorkerThread* member);
  bool exiting() const { return exiting_.load(std::memory_order_acquire); }

  SwgDomain* const domain_;
  std::atomic<int32_t> generation_{0};
  std::atomic<bool> exiting_{false};
};

class SwgDomain : public CommonFiberDomain {
 public:
  // Makes the group, the designates (started) and the domain, under an
  // empty execution context, and registers the domain. Null, with an ERROR
  // line, when the kernel makes no group. Fatal ("SwgDomainAvailable() ==
  // false") without switch-to groups.
  static SwgDomain* Create(const std::string& name, int32_t concurrency);
  // Stops the pool and waits for its threads, stops the designates,
  // destroys the group, joins the designates and deletes the group handle
  // (fatal when its Destroy failed).
  ~SwgDomain() override;

  void Wakeup(Schedulable* task) override;
  bool Block(Schedulable* self, KernelTimeout deadline) override;
  bool HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) override;
  // A blocking region needs nothing here: the designate takes the slot when
  // the member blocks in the kernel.
  void DomainStartPBR(Schedulable*) override {}
  void DomainEndPBR(Schedulable*) override {}
  void PrepareReschedule(Schedulable* self) override;
  void Quiesce() override { quiesced_.store(true, std::memory_order_release); }

  void SpawnThread(Schedulable* task) override;
  bool WaitThread(CommonFiberDomainThread* self, KernelTimeout deadline) override;
  void ResumeThread(CommonFiberDomainThread* thread) override;
  bool SwitchToThread(CommonFiberDomainThread* self, CommonFiberDomainThread* thread,
                      KernelTimeout deadline) override;

  kalvorn::SwitchToGroup* swg() const { return group_.get(); }
  bool quiesced() const { return quiesced_.load(std::memory_order_acquire); }
  const std::vector<DesignateThread*>& designates() const { return designates_; }
  // Members waiting in the exit barrier.
  int32_t exit_waiters() const { return exit_waiters_.load(std::memory_order_acquire); }

  // The exit barrier, as an ending member runs it: returns once every
  // designate has begun a pass after the call began.
  void ExitBarrier();

 private:
  friend class DesignateThread;
  friend class SwgWorkerThread;
  SwgDomain(std::string name, int32_t concurrency, std::unique_ptr<kalvorn::SwitchToGroup> group);

  // Runs `to` in the caller's (`from`'s) place and parks the caller: the
  // group switch when `to` is parked, else a switch to its handle. False at
  // the deadline.
  bool SwitchToMember(CommonFiberDomainThread* from, CommonFiberDomainThread* to,
                      KernelTimeout deadline);
  void SpawnDesignates();

  std::unique_ptr<kalvorn::SwitchToGroup> group_;
  std::vector<DesignateThread*> designates_;
  std::atomic<int32_t> exit_waiters_{0};
  std::atomic<bool> quiesced_{false};
};

// A member thread of the group: runs tasks of the domain.
class SwgWorkerThread : public CommonFiberDomainThread {
 public:
  SwgWorkerThread(SwgDomain* domain, base::scheduling::Schedulable* first_task);

  // Asks the idle thread to end, and resumes it.
  void Stop() override;

  // The thread's SwitchTo handle: 0 until its loop starts.
  int64_t handle() const { return handle_.load(std::memory_order_acquire); }
  // The thread's scheduling record: null until its loop starts.
  base::scheduling::ThreadState* thread_identity() const {
    return thread_identity_.load(std::memory_order_acquire);
  }
  bool parked() const { return parked_.load(std::memory_order_acquire) != 0; }
  bool running() const { return running_.load(std::memory_order_acquire) != 0; }
  bool preempted() const { return preempted_.load(std::memory_order_acquire) != 0; }
  bool rerun() const { return rerun_.load(std::memory_order_acquire) != 0; }

 protected:
  void ThreadLoop() override;

 private:
  friend class SwgDomain;
  friend class DesignateThread;
  static void Set(std::atomic<uint8_t>& flag, bool on) {
    flag.store(on ? 1 : 0, std::memory_order_release);
  }

  std::atomic<base::scheduling::ThreadState*> thread_identity_{nullptr};
  std::atomic<int64_t> handle_{0};
  std::atomic<uint8_t> parked_{0};
  std::atomic<uint8_t> running_{0};
  // Guards the decisions on running, preempted and rerun.
  absl::base_internal::SpinLock lock_{absl::base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL};
  std::atomic<uint8_t> preempted_{0};
  std::atomic<uint8_t> rerun_{0};
  // Set by Stop(); see SwitchToDomainThread.
  std::atomic<bool> stop_requested_{false};
};

}  // namespace thread::swg_v1

#endif  // THREAD_FIBER_SWG_DOMAIN_H_
