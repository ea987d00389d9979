/*
 * Implements a fiber scheduling domain on the kernel's level-2 switch-to group. Create makes the
 * group, starts one designate thread per unit of concurrency and registers the domain; each worker
 * thread joins the group as a member and runs tasks in a loop. Blocking waits in the kernel, and
 * hand-offs switch straight to the target member. Designates poll the group for members and either
 * run them on their own CPU or pass their slot to another task. Each member's atomic parked byte
 * is shared: exchanging it from nonzero to zero claims the member, and ResumeThread picks
 * RequeueWaiter or Resume by it.
 */
#include "thread/fiber/swg_domain_v2.h"

#include <cerrno>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/context.h"
#include "base/logging.h"
#include "base/scheduling/timed_block.h"
#include "kalvorn/api/base/switchto.h"
#include "thread/fiber/internal/production_domains.h"
#include "thread/fiber/internal/switchto_domain.h"
#include "thread/fiber/swg_domain_common.h"
#include "thread/thread_stack_trimmer.h"

namespace thread {

using base::scheduling::DomainLeaveSlot;
using base::scheduling::DomainObservedWakeup;
using base::scheduling::KernelTimeout;
using base::scheduling::Schedulable;
using base::scheduling::ThreadState;
using switchto_internal::CheckWaitResult;

namespace internal {

base::scheduling::Domain* CreateSwgDomainV2(const std::string& name, int32_t concurrency) {
  // Below API level 2 this gives nullptr, and Create can too, so callers must check the result.
  if (kalvorn::SwgApiLevel() < 2) return nullptr;
  return swg_v2::SwgDomain::Create(name, concurrency);
}

}  // namespace internal

namespace swg_v2 {
namespace {

SwgWorkerThread* AsWorker(CommonFiberDomainThread* thread) {
  return static_cast<SwgWorkerThread*>(thread);
}

// Reads a positive PollWait or RunMember result as a member's address; in Run, zero and negative
// results are handled before this call.
SwgWorkerThread* MemberOf(long cookie) { return reinterpret_cast<SwgWorkerThread*>(cookie); }

// RunMember and WakeupStep call this only after IsBoundToThread, and still allow a null result.
SwgWorkerThread* BoundWorker(Schedulable* task) {
  return AsWorker(static_cast<CommonFiberDomainThread*>(
      task->owner_or_entry.load(std::memory_order_acquire)));
}

void CheckIdentity(SwgWorkerThread* thread) {
  SCHEDULING_CHECK(thread->thread_identity() != nullptr, "thread_identity_ != nullptr",
                   "missing thread identity");
}

// The give-back status bit after which the designate leaves the member to
// the kernel.
constexpr int32_t kStatusLeaveToKernel = 2;

}  // namespace

// ---- The domain ----

SwgDomain::SwgDomain(std::string name, int32_t concurrency,
                     std::unique_ptr<kalvorn::SwitchToGroup> group)
    : CommonFiberDomain(std::move(name), concurrency), group_(std::move(group)) {}

SwgDomain* SwgDomain::Create(const std::string& name, int32_t concurrency) {
  // The whole creation, including the designate start, runs under an empty base::Context.
  base::WithContext empty_context{base::Context()};
  // As in the first version: without a group the choice goes on.
  std::unique_ptr<kalvorn::SwitchToGroup> group = kalvorn::SwitchToGroup::CreateV2();
  if (group == nullptr) {
    LOG(ERROR) << "SwgDomain V2 " << name << ": the kernel made no switch-to group";
    return nullptr;
  }
  auto* domain = new SwgDomain(name, concurrency, std::move(group));
  SCHEDULING_CHECK(SwgDomainAvailable(), "SwgDomainAvailable()", "SwgDomainAvailable() == false");
  LOG(INFO) << absl::StrFormat("SwgDomain V2 created with max_concurrency %d", concurrency);
  // Designates start before RegisterDomain, so the domain has its CPU owners before it is
  // registered.
  domain->SpawnDesignates();
  base::scheduling::RegisterDomain(domain);
  return domain;
}

void SwgDomain::SpawnDesignates() {
  SCHEDULING_CHECK(designates_.empty(), "designates_.empty()", "Cannot spawn designates twice.");
  // Every designate is constructed before any starts, so no designate runs while designates_ still
  // grows.
  for (int i = 0; i < concurrency(); ++i) designates_.push_back(new DesignateThread(this, i));
  for (DesignateThread* designate : designates_) designate->Start();
}

SwgDomain::~SwgDomain() {
  // Workers end first. Designates are marked exiting before Destroy because Run treats -ESRCH from
  // PollWait as fatal otherwise. They are joined only after Destroy, and only then are the group
  // and the designates freed.
  WaitForThreads();
  for (DesignateThread* designate : designates_) designate->set_exiting();
  group_->Destroy();
  for (DesignateThread* designate : designates_) designate->Join();
  group_.reset();  // fatal unless Destroy succeeded
  while (!designates_.empty()) {
    delete designates_.back();
    designates_.pop_back();
  }
}

void SwgDomain::Wakeup(Schedulable* task) {
  if (CommonFiberDomainThread* thread = switchto_internal::ThreadOf(this, task)) {
    ResumeThread(thread);
  }
}

void SwgDomain::ResumeThread(CommonFiberDomainThread* thread) {
  SwgWorkerThread* const target = AsWorker(thread);
  // A parked member waits in the group's queue, so it is requeued; any other member is resumed by
  // handle. Either call failing is fatal.
  if (target->parked()) {
    SCHEDULING_CHECK(group_->RequeueWaiter(static_cast<uint64_t>(target->handle())) == 0,
                     "0 == domain()->swg()->RequeueWaiter(target)", "RequeueWaiter");
  } else {
    SCHEDULING_CHECK(kalvorn::SwitchTo::Resume(static_cast<uint64_t>(target->handle())) >= 0,
                     "0 == SwitchTo::Resume(target)", "Resume");
  }
}

bool SwgDomain::Block(Schedulable* self, KernelTimeout deadline) {
  CheckIdentity(BoundWorker(self));
  const long result = kalvorn::SwitchToWait(deadline);
  CheckWaitResult(result);
  if (result != -ETIMEDOUT) return true;
  // Only a timeout returns false, after the task regains a slot; any other result that passes
  // CheckWaitResult counts as woken.
  base::scheduling::RegainSlotAfterTimeout(this, self);
  return false;
}

bool SwgDomain::WaitThread(CommonFiberDomainThread* self, KernelTimeout deadline) {
  CheckIdentity(AsWorker(self));
  // Same wait as Block, but a timeout is only reported: no slot is regained.
  const long result = kalvorn::SwitchToWait(deadline);
  CheckWaitResult(result);
  return result != -ETIMEDOUT;
}

bool SwgDomain::SwitchToMember(CommonFiberDomainThread* from, CommonFiberDomainThread* to,
                               KernelTimeout deadline) {
  CheckIdentity(AsWorker(from));
  SwgWorkerThread* const target = AsWorker(to);
  long result;
  // The exchange both tests and clears parked, so only one of this switch, Run and RunMember
  // claims a parked target. A claimed target waits in the group queue and needs
  // SwitchToGroupMember.
  if (target->parked_.exchange(0, std::memory_order_acq_rel) != 0) {
    result = kalvorn::SwitchToGroupMember(static_cast<uint64_t>(target->handle()), deadline);
  } else {
    result = kalvorn::SwitchToTarget(static_cast<uint64_t>(target->handle()), deadline);
  }
  CheckWaitResult(result);
  // Any negative result, a timeout included, counts as failure.
  return result >= 0;
}

bool SwgDomain::SwitchToThread(CommonFiberDomainThread* self, CommonFiberDomainThread* thread,
                               KernelTimeout deadline) {
  return SwitchToMember(self, thread, deadline);
}

bool SwgDomain::HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) {
  CommonFiberDomainThread* thread = switchto_internal::ThreadOf(this, next);
  if (thread == nullptr) return Block(self, deadline);
  if (SwitchToMember(BoundWorker(self), thread, deadline)) return true;
  // As in Block, a failed switch regains a slot for self before returning false.
  base::scheduling::RegainSlotAfterTimeout(this, self);
  return false;
}

void SwgDomain::SpawnThread(Schedulable* task) { (new SwgWorkerThread(this, task))->Start(); }

// ---- The member ----

SwgWorkerThread::SwgWorkerThread(SwgDomain* domain, Schedulable* first_task)
    : CommonFiberDomainThread(domain, domain->name() + "-WorkerT", first_task) {}

void SwgWorkerThread::Stop() {
  // The flag is stored before the resume, so the woken member sees it when BetweenTasks checks it.
  stop_requested_.store(true, std::memory_order_release);
  domain()->ResumeThread(this);
}

void SwgWorkerThread::ThreadLoop() {
  SwgDomain* const domain = static_cast<SwgDomain*>(this->domain());
  // The handle is published first: switches and resumes address the member by it, and RunMember
  // treats a handle of zero or less as not ready.
  handle_.store(kalvorn::CurrentSwitchToHandle(), std::memory_order_release);
  ThreadStackTrimmer trimmer;
  if (reclaims_stack()) trimmer.Init();
  swg_internal::RegisterMember(this);
  thread_identity_.store(base::scheduling::GetOrCreateCurrentThreadState(),
                         std::memory_order_release);
  SCHEDULING_CHECK(thread_identity() != nullptr, "thread_identity_ != nullptr", "thread identity");
  // The member joins only after its identity is stored, since RunMember treats a null identity as
  // fatal.
  domain->group_->Add();
  for (;;) {
    Schedulable* task = TakeNextSchedulable();
    switchto_internal::RunTask(this, task);
    // The task gives up its slot and may name the next task; BetweenTasks uses it, with the stop
    // flag, to decide whether the loop goes on.
    Schedulable* next = DomainLeaveSlot(task);
    if (reclaims_stack()) trimmer.MaybeReclaim();
    if (!switchto_internal::BetweenTasks(this, task, next, stop_requested_)) break;
  }
  kalvorn::SwitchToGroup::Leave();
}

// ---- The designate ----

DesignateThread::DesignateThread(SwgDomain* domain, int index) : domain_(domain) {
  // For a domain named "io" and index 0 the prefix is "io_designate_0".
  SetNamePrefix(absl::StrFormat("%s_designate_%d", domain->name(), index));
  SetJoinable(true);
}

void DesignateThread::Run() {
  swg_internal::BlockAllSignals();
  for (;;) {
    if (exiting()) return;
    const long r = domain_->swg()->PollWait();
    if (r == -ESRCH) {
      SCHEDULING_CHECK(exiting(), "exiting_.load(std::memory_order_relaxed)",
                       "Unexpected ESRCH from PollWait.");
      return;
    }
    if (r == -EINTR) continue;
    SCHEDULING_CHECK(r >= 0, "result.syscall_errno() == EINTR", "Unexpected PollWait error");
    if (r == 0) return;  // the group has ended
    SwgWorkerThread* const t = MemberOf(r);
    ThreadState* const identity = t->thread_identity();
    // A parked member is claimed here and run on this CPU.
    if (t->parked_.exchange(0, std::memory_order_acq_rel) != 0) {
      RunMember(t);
    } else if (identity != nullptr && swg_internal::ReschedulingDisabledDepth(identity) == 0 &&
               identity->link.load(std::memory_order_acquire) != nullptr && !domain_->quiesced()) {
      // Reached only when the member has an identity, rescheduling enabled and a current task, and
      // the domain is not quiesced.
      WakeupStep(t);
    } else {
      // A member reported while it waits in a switch of the domain (resumed, or its time-out
      // passed, while every CPU of the group was busy: the kernel queues it for a designate) is
      // always here: its task blocks inside the core's reschedule, with rescheduling disabled, and
      // between tasks it has none. It keeps whatever slot it holds and runs on this CPU.
      RunMember(t);
    }
  }
}

void DesignateThread::RunMember(SwgWorkerThread* member) {
  kalvorn::SwitchToGroup* const group = domain_->swg();
  // Each kernel run returns another member with a status. The loop goes on only when a step sets m
  // again; a continue with m still null ends it.
  for (SwgWorkerThread* m = member; m != nullptr;) {
    const int64_t handle = m->handle();
    if (handle <= 0) return;
    int32_t status = -1;
    const long r = kalvorn::SwitchToGroup::RunMember(static_cast<uint64_t>(handle), &status);
    // A failed run, or a status of exactly 1, ends the chain; a status of 3 passes here and stops
    // at the bit-2 check below.
    if (r < 0 || status == 1) return;
    SwgWorkerThread* const u = MemberOf(r);
    m = nullptr;
    SCHEDULING_CHECK(u->thread_identity() != nullptr, "thread_identity_ != nullptr",
                     "missing thread identity");
    // The kernel keeps this member: nothing to settle or release.
    if ((status & kStatusLeaveToKernel) != 0) return;
    ThreadState* const identity = u->thread_identity();
    const uint64_t u_handle = static_cast<uint64_t>(u->handle());
    Schedulable* const task = identity->link.load(std::memory_order_acquire);
    // A member that cannot give up its slot is settled and requeued; when Requeue returns 0 it
    // runs again on the next pass.
    if (swg_internal::ReschedulingDisabledDepth(identity) != 0 || task == nullptr ||
        domain_->quiesced()) {
      group->Settle(u_handle);
      if (group->Requeue(u_handle, status) == 0) m = u;
      continue;
    }
    // Otherwise its task leaves the slot before the member is settled, and the slot goes to next.
    Schedulable* const next = DomainLeaveSlot(task);
    group->Settle(u_handle);
    if (next == nullptr) continue;
    // A next task bound to a parked worker is claimed and run on this CPU on the next pass; any
    // other is woken through the domain, ending the chain.
    if (domain_->IsBoundToThread(next)) {
      SwgWorkerThread* const owner = BoundWorker(next);
      if (owner != nullptr && owner->parked_.exchange(0, std::memory_order_acq_rel) != 0) {
        m = owner;
        continue;
      }
    }
    domain_->Wakeup(next);
  }
}

void DesignateThread::WakeupStep(SwgWorkerThread* t) {
  // parked is set before the task is examined, so a racing Wakeup requeues t through the group
  // instead of resuming it.
  t->parked_.store(1, std::memory_order_release);
  Schedulable* const task = t->thread_identity()->link.load(std::memory_order_acquire);
  Schedulable* const next = task == nullptr ? nullptr : DomainObservedWakeup(task);
  if (next == nullptr) return;  // t stays parked until a Wakeup requeues it
  // When the observed wakeup picks the same task, t keeps its slot: it is unparked and run here.
  if (next == task) {
    t->parked_.store(0, std::memory_order_release);
    RunMember(t);
    return;
  }
  // As in RunMember, a parked bound owner is claimed and run on this CPU; otherwise next is woken
  // through the domain.
  if (domain_->IsBoundToThread(next)) {
    SwgWorkerThread* const owner = BoundWorker(next);
    if (owner != nullptr && owner->parked_.exchange(0, std::memory_order_acq_rel) != 0) {
      RunMember(owner);
      return;
    }
  }
  domain_->Wakeup(next);
}

}  // namespace swg_v2
}  // namespace thread
