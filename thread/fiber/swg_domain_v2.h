// SwgDomain, second version: the switch-to-group domain (see
// thread/fiber/swg_domain.h) on the kernel's second group interface
// (SwgApiLevel() == 2). Designate threads own the CPUs, worker threads are
// the group's members, and a designate moves a blocked member's slot to
// another task, as in the first version, with these differences: a member
// keeps only its `parked` byte (no lock, no running, preempted or rerun
// state: the kernel's group orders the members' hand-offs); a designate
// waits with PollWait, retries only an interruption and ends on -ESRCH
// while it is exiting; every member that gave the CPU back is settled
// exactly once before it is requeued or its slot released (nothing at all
// when the give-back status has bit 2); and members end without waiting for
// the designates.
//
//   base::scheduling::Domain* d = thread::internal::CreateSwgDomainV2("swg-io", 4);
//   if (d == nullptr) ... no level-2 group interface here ...
//
// Thread-safety: as the first version; `parked` is an atomic byte, written
// by designates, by Wakeup through the group and by SwitchToMember.
#ifndef THREAD_FIBER_SWG_DOMAIN_V2_H_
#define THREAD_FIBER_SWG_DOMAIN_V2_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/scheduling/thread_state.h"
#include "kalvorn/api/base/switchto_group.h"
#include "thread/fiber/internal/common_fiber_domain.h"
#include "thread/thread.h"

namespace thread::swg_v2 {

class SwgDomain;
class SwgWorkerThread;

// A thread that owns one of the group's CPUs and runs members on it.
class DesignateThread : public ::Thread {
 public:
  DesignateThread(SwgDomain* domain, int index);

  void set_exiting() { exiting_.store(true, std::memory_order_release); }

 protected:
  void Run() override;

 private:
  void RunMember(SwgWorkerThread* member);
  void WakeupStep(SwgWorkerThread* member);
  bool exiting() const { return exiting_.load(std::memory_order_acquire); }

  SwgDomain* const domain_;
  // Kept as in the first version; never raised or waited on here.
  std::atomic<int32_t> generation_{0};
  std::atomic<bool> exiting_{false};
};

class SwgDomain : public CommonFiberDomain {
 public:
  // As the first version's Create, with the second interface's group
  // (CreateV2) and the line "SwgDomain V2 created with max_concurrency %d".
  static SwgDomain* Create(const std::string& name, int32_t concurrency);
  ~SwgDomain() override;

  void Wakeup(Schedulable* task) override;
  bool Block(Schedulable* self, KernelTimeout deadline) override;
  bool HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) override;
  void DomainStartPBR(Schedulable*) override {}
  void DomainEndPBR(Schedulable*) override {}
  void Quiesce() override { quiesced_.store(true, std::memory_order_release); }

  void SpawnThread(Schedulable* task) override;
  bool WaitThread(CommonFiberDomainThread* self, KernelTimeout deadline) override;
  void ResumeThread(CommonFiberDomainThread* thread) override;
  bool SwitchToThread(CommonFiberDomainThread* self, CommonFiberDomainThread* thread,
                      KernelTimeout deadline) override;

  kalvorn::SwitchToGroup* swg() const { return group_.get(); }
  bool quiesced() const { return quiesced_.load(std::memory_order_acquire); }
  const std::vector<DesignateThread*>& designates() const { return designates_; }

 private:
  friend class DesignateThread;
  friend class SwgWorkerThread;
  SwgDomain(std::string name, int32_t concurrency, std::unique_ptr<kalvorn::SwitchToGroup> group);

  bool SwitchToMember(CommonFiberDomainThread* from, CommonFiberDomainThread* to,
                      KernelTimeout deadline);
  void SpawnDesignates();

  std::unique_ptr<kalvorn::SwitchToGroup> group_;
  std::vector<DesignateThread*> designates_;
  std::atomic<bool> quiesced_{false};
};

// A member thread of the group: runs tasks of the domain.
class SwgWorkerThread : public CommonFiberDomainThread {
 public:
  SwgWorkerThread(SwgDomain* domain, base::scheduling::Schedulable* first_task);

  void Stop() override;

  int64_t handle() const { return handle_.load(std::memory_order_acquire); }
  base::scheduling::ThreadState* thread_identity() const {
    return thread_identity_.load(std::memory_order_acquire);
  }
  bool parked() const { return parked_.load(std::memory_order_acquire) != 0; }

 protected:
  void ThreadLoop() override;

 private:
  friend class SwgDomain;
  friend class DesignateThread;

  std::atomic<base::scheduling::ThreadState*> thread_identity_{nullptr};
  std::atomic<int64_t> handle_{0};
  std::atomic<uint8_t> parked_{0};
  std::atomic<bool> stop_requested_{false};
};

}  // namespace thread::swg_v2

#endif  // THREAD_FIBER_SWG_DOMAIN_V2_H_
