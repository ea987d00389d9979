/*
 * Implements a fiber scheduling domain whose worker threads join a kernel switch-to group, with
 * one designate thread per concurrency slot running the members the group reports. Tasks block,
 * wake and hand off through SwitchToWait, SwitchToTarget and SwitchToGroupMember. A worker waiting
 * inside the group is parked, and only a designate runs it, through RequeueWaiter or RunMember.
 * Designates find members that blocked in the kernel while holding a slot, mark them preempted and
 * pass the slot on; PrepareReschedule and ThreadLoop later regain or skip that slot. Per-worker
 * flags running_, parked_, preempted_ and rerun_ change under the worker's lock_, with the
 * identity's link_lock taken first where both are held.
 */
#include "thread/fiber/swg_domain.h"

#include <cerrno>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/str_format.h"
#include "base/context.h"
#include "base/logging.h"
#include "base/scheduling/timed_block.h"
#include "kalvorn/api/base/switchto.h"
#include "thread/fiber/internal/production_domains.h"
#include "thread/fiber/internal/switchto_domain.h"
#include "thread/fiber/swg_domain_common.h"
#include "thread/thread_stack_trimmer.h"

DEFINE_V1_FLAG(bool, swg_domain_enable_with_tsan, false,
               "Make SWG domains available with tsan runs. See thread::SwgDomainAvailable().");
DEFINE_V1_FLAG(bool, swg_domain_v2, false, "Use SWG domain V2 if available.");

namespace thread {

using base::scheduling::DomainLeaveSlot;
using base::scheduling::DomainObservedWakeup;
using base::scheduling::KernelTimeout;
using base::scheduling::Schedulable;
using base::scheduling::ThreadState;
using switchto_internal::CheckWaitResult;

namespace internal {

// Returns nullptr when SWG domains are unavailable. V2 is chosen only when the flag is set and the
// API level is at least 2. The v1 path can also return nullptr when the kernel makes no group.
base::scheduling::Domain* CreateSwgDomain(const std::string& name, int32_t concurrency) {
  if (!SwgDomainAvailable()) return nullptr;
  if (FLAGS_swg_domain_v2 && kalvorn::SwgApiLevel() >= 2) {
    return CreateSwgDomainV2(name, concurrency);
  }
  return swg_v1::SwgDomain::Create(name, concurrency);
}

}  // namespace internal

namespace swg_v1 {
namespace {

// Unchecked downcast: it relies on every thread this domain passes in being an SwgWorkerThread.
SwgWorkerThread* AsWorker(CommonFiberDomainThread* thread) {
  return static_cast<SwgWorkerThread*>(thread);
}

// The member a group call reported by its cookie (the member's address).
SwgWorkerThread* MemberOf(long cookie) { return reinterpret_cast<SwgWorkerThread*>(cookie); }

// Reads the task's owner with acquire ordering. A null owner stays null through both static_casts.
SwgWorkerThread* BoundWorker(Schedulable* task) {
  return AsWorker(static_cast<CommonFiberDomainThread*>(
      task->owner_or_entry.load(std::memory_order_acquire)));
}

// A null identity is fatal: the kernel calls below assume the worker has finished the setup in
// ThreadLoop.
void CheckIdentity(SwgWorkerThread* thread) {
  SCHEDULING_CHECK(thread->thread_identity() != nullptr, "thread_identity_ != nullptr",
                   "missing thread identity");
}

}  // namespace

// ---- The domain ----

SwgDomain::SwgDomain(std::string name, int32_t concurrency,
                     std::unique_ptr<kalvorn::SwitchToGroup> group)
    : CommonFiberDomain(std::move(name), concurrency), group_(std::move(group)) {}

SwgDomain* SwgDomain::Create(const std::string& name, int32_t concurrency) {
  // Creation runs under an empty base::Context for this whole scope, including the designate spawn
  // and the registration.
  base::WithContext empty_context{base::Context()};
  // The kernel may refuse a group even where the calls exist; the domain
  // cannot work without one, so the choice goes on to the next kind.
  std::unique_ptr<kalvorn::SwitchToGroup> group = kalvorn::SwitchToGroup::Create();
  if (group == nullptr) {
    LOG(ERROR) << "SwgDomain " << name << ": the kernel made no switch-to group";
    return nullptr;
  }
  // The domain is built only once a group exists. Designates start before RegisterDomain, so a
  // registered domain always has all of its designates running.
  auto* domain = new SwgDomain(name, concurrency, std::move(group));
  SCHEDULING_CHECK(SwgDomainAvailable(), "SwgDomainAvailable()", "SwgDomainAvailable() == false");
  LOG(INFO) << absl::StrFormat("SwgDomain created with max_concurrency %d", concurrency);
  domain->SpawnDesignates();
  base::scheduling::RegisterDomain(domain);
  return domain;
}

void SwgDomain::SpawnDesignates() {
  // A second call is fatal.
  SCHEDULING_CHECK(designates_.empty(), "designates_.empty()", "Cannot spawn designates twice.");
  // Every designate is constructed before any is started, so designates_ already holds
  // concurrency() entries when the first one runs. ExitBarrier indexes it on that basis.
  for (int i = 0; i < concurrency(); ++i) designates_.push_back(new DesignateThread(this, i));
  for (DesignateThread* designate : designates_) designate->Start();
}

SwgDomain::~SwgDomain() {
  // Members must finish first: in ExitBarrier they wait on the designates' generations, so the
  // designates must still be looping.
  WaitForThreads();
  for (DesignateThread* designate : designates_) designate->set_exiting();
  // Designates are marked exiting before the group is destroyed. This lets one blocked in
  // WaitForMember leave its loop, either on 0 (group ended) or on an error while exiting.
  group_->Destroy();
  for (DesignateThread* designate : designates_) designate->Join();
  group_.reset();  // fatal unless Destroy succeeded
  // Designates are deleted only after Join, so no designate thread is still running.
  while (!designates_.empty()) {
    delete designates_.back();
    designates_.pop_back();
  }
}

// Lets an exiting member wait until every designate has started a new pass of its loop. A
// designate raises its generation whenever exit_waiters_ is nonzero.
void SwgDomain::ExitBarrier() {
  const int n = concurrency();
  // With no designates there is nothing to wait for. The counter is raised and dropped at once.
  if (n == 0) {
    exit_waiters_.fetch_add(1, std::memory_order_acq_rel);
    exit_waiters_.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  std::vector<int32_t> seen(n);
  // Generations are snapshotted before the waiter is announced, so any raise caused by the
  // announcement counts as a change. Example: with seen = {5, 9}, the loop returns once generation
  // 0 differs from 5 and generation 1 differs from 9.
  for (int i = 0; i < n; ++i) seen[i] = designates_[i]->generation().load(std::memory_order_acquire);
  exit_waiters_.fetch_add(1, std::memory_order_acq_rel);
  for (int i = 0; i < n; ++i) {
    // Without a time-out: a designate raises its generation at the top of
    // every pass while members wait here.
    swg_internal::WaitWhileEqual(designates_[i]->generation(), seen[i]);
  }
  exit_waiters_.fetch_sub(1, std::memory_order_acq_rel);
}

void SwgDomain::Wakeup(Schedulable* task) {
  // A task with no thread of this domain is ignored.
  if (CommonFiberDomainThread* thread = switchto_internal::ThreadOf(this, task)) {
    ResumeThread(thread);
  }
}

void SwgDomain::ResumeThread(CommonFiberDomainThread* thread) {
  SwgWorkerThread* const target = AsWorker(thread);
  if (target->parked()) {
    // It waits inside the group: only a designate may run it.
    SwgWorkerThread::Set(target->running_, true);
    SCHEDULING_CHECK(group_->RequeueWaiter(static_cast<uint64_t>(target->handle())) == 0,
                     "0 == domain()->swg()->RequeueWaiter(target)", "RequeueWaiter");
  } else {
    // A direct resume must not fail.
    SCHEDULING_CHECK(kalvorn::SwitchTo::Resume(static_cast<uint64_t>(target->handle())) >= 0,
                     "0 == SwitchTo::Resume(target)", "Resume");
  }
}

bool SwgDomain::Block(Schedulable* self, KernelTimeout deadline) {
  CheckIdentity(BoundWorker(self));
  const long result = kalvorn::SwitchToWait(deadline);
  CheckWaitResult(result);
  // Any result other than -ETIMEDOUT counts as woken; CheckWaitResult has already rejected
  // unexpected errors.
  if (result != -ETIMEDOUT) return true;
  // On a time-out the task gets a slot back before returning false.
  base::scheduling::RegainSlotAfterTimeout(this, self);
  return false;
}

// Same as Block, but for a thread that holds no task slot, so a time-out needs no slot recovery.
bool SwgDomain::WaitThread(CommonFiberDomainThread* self, KernelTimeout deadline) {
  CheckIdentity(AsWorker(self));
  const long result = kalvorn::SwitchToWait(deadline);
  CheckWaitResult(result);
  return result != -ETIMEDOUT;
}

bool SwgDomain::SwitchToMember(CommonFiberDomainThread* from, CommonFiberDomainThread* to,
                               KernelTimeout deadline) {
  CheckIdentity(AsWorker(from));
  SwgWorkerThread* const target = AsWorker(to);
  long result;
  // The exchange clears parked_ atomically, so only one switcher or designate can claim a parked
  // member. Example: if a designate's exchange sees 1 first, this call sees 0 and uses
  // SwitchToTarget.
  if (target->parked_.exchange(0, std::memory_order_acq_rel) != 0) {
    SwgWorkerThread::Set(target->running_, true);
    result = kalvorn::SwitchToGroupMember(static_cast<uint64_t>(target->handle()), deadline);
  } else {
    result = kalvorn::SwitchToTarget(static_cast<uint64_t>(target->handle()), deadline);
  }
  CheckWaitResult(result);
  // Negative results, including a time-out, return false.
  return result >= 0;
}

bool SwgDomain::SwitchToThread(CommonFiberDomainThread* self, CommonFiberDomainThread* thread,
                               KernelTimeout deadline) {
  return SwitchToMember(self, thread, deadline);
}

bool SwgDomain::HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) {
  CommonFiberDomainThread* thread = switchto_internal::ThreadOf(this, next);
  // A task with no thread to switch to just blocks.
  if (thread == nullptr) return Block(self, deadline);
  if (SwitchToMember(BoundWorker(self), thread, deadline)) return true;
  base::scheduling::RegainSlotAfterTimeout(this, self);
  return false;
}

void SwgDomain::PrepareReschedule(Schedulable* self) {
  SwgWorkerThread* const thread = BoundWorker(self);
  // Runs under lock_ so a designate cannot change running_ or preempted_ halfway through.
  thread->lock_.Lock();
  SwgWorkerThread::Set(thread->running_, true);
  if (thread->preempted()) {
    // A designate took the slot while the task was blocked in the kernel:
    // the task must hold one again before it goes on.
    Schedulable* next = DomainObservedWakeup(self);
    // The lock is released before blocking or handing off, because those calls wait in the kernel.
    SwgWorkerThread::Set(thread->preempted_, false);
    thread->lock_.Unlock();
    // A null next means no slot yet: the task waits until woken. If next is self, the task has the
    // slot and goes on.
    if (next == nullptr) {
      Block(self, KernelTimeout::Never());
    } else if (next != self) {
      HandOff(self, next, KernelTimeout::Never());
    }
    return;
  }
  thread->lock_.Unlock();
}

// The worker is allocated and started here; no pointer to it is kept in this function.
void SwgDomain::SpawnThread(Schedulable* task) { (new SwgWorkerThread(this, task))->Start(); }

// ---- The member ----

SwgWorkerThread::SwgWorkerThread(SwgDomain* domain, Schedulable* first_task)
    : CommonFiberDomainThread(domain, domain->name() + "-WorkerT", first_task) {}

void SwgWorkerThread::Stop() {
  // The flag is stored before the resume, so a worker woken by the resume sees the stop request.
  stop_requested_.store(true, std::memory_order_release);
  domain()->ResumeThread(this);
}

void SwgWorkerThread::ThreadLoop() {
  SwgDomain* const domain = static_cast<SwgDomain*>(this->domain());
  // The handle is published first, because every switch to this worker targets it.
  handle_.store(kalvorn::CurrentSwitchToHandle(), std::memory_order_release);
  ThreadStackTrimmer trimmer;
  if (reclaims_stack()) trimmer.Init();
  swg_internal::RegisterMember(this);
  // The identity is set before joining the group. RunMember treats a reported member without an
  // identity as fatal.
  thread_identity_.store(base::scheduling::GetOrCreateCurrentThreadState(),
                         std::memory_order_release);
  SCHEDULING_CHECK(thread_identity() != nullptr, "thread_identity_ != nullptr", "thread identity");
  domain->group_->Add();
  for (;;) {
    lock_.Lock();
    Set(running_, true);
    lock_.Unlock();
    // running_ is set under lock_ before the task runs, so a designate that blocks it later sees
    // it as holding its slot.
    Schedulable* task = TakeNextSchedulable();
    switchto_internal::RunTask(this, task);
    lock_.Lock();
    // A preempted task's slot was released by the designate already.
    Schedulable* next = preempted() ? nullptr : DomainLeaveSlot(task);
    Set(preempted_, false);
    lock_.Unlock();
    if (reclaims_stack()) trimmer.MaybeReclaim();
    // BetweenTasks decides whether another task follows. A false result ends the loop.
    if (!switchto_internal::BetweenTasks(this, task, next, stop_requested_)) break;
  }
  // The worker leaves the group before the barrier. The barrier then outlasts any designate pass
  // that could still report it.
  kalvorn::SwitchToGroup::Leave();
  domain->ExitBarrier();
}

// ---- The designate ----

DesignateThread::DesignateThread(SwgDomain* domain, int index) : domain_(domain) {
  SetNamePrefix(absl::StrFormat("%s_designate_%d", domain->name(), index));
  // Joinable so the domain's destructor can Join it.
  SetJoinable(true);
}

void DesignateThread::Run() {
  swg_internal::BlockAllSignals();
  if (exiting()) return;
  for (;;) {
    // Each pass raises the generation while members wait in ExitBarrier.
    if (domain_->exit_waiters() != 0) swg_internal::RaiseAndWake(generation_);
    // WaitForMember gives a negative error, 0 when the group has ended, or a positive member
    // address as the cookie.
    const long r = domain_->swg()->WaitForMember();
    if (r < 0) {
      if (exiting()) return;
      // After an error the designate retries after a one-millisecond sleep, unless it is exiting.
      swg_internal::SleepOneMillisecond();
    } else if (r == 0) {
      return;  // the group has ended
    } else {
      SwgWorkerThread* const t = MemberOf(r);
      ThreadState* const identity = t->thread_identity();
      // Claiming parked_ with an exchange keeps a parked member from being run twice.
      if (t->parked_.exchange(0, std::memory_order_acq_rel) != 0) {
        RunMember(t);
      } else if (identity != nullptr && swg_internal::ReschedulingDisabledDepth(identity) == 0 &&
                 identity->link.load(std::memory_order_acquire) != nullptr &&
                 !domain_->quiesced()) {
        WakeupStep(t);
      } else {
        // A member reported while it waits in a switch of the domain (resumed, or its time-out
        // passed, while every CPU of the group was busy: the kernel queues it for a designate) is
        // always here: its task blocks inside the core's reschedule, with rescheduling disabled,
        // and between tasks it has none. It keeps whatever slot it holds and runs on this CPU.
        RunMember(t);
      }
    }
    if (exiting()) return;
  }
}

// Runs members on this CPU in a chain. Each kernel RunMember returns the next member it reports,
// and that member is either requeued, rerun, preempted or dropped. The chain ends on an error, on
// status 1, on a handle that is 0 or less, or when no member is chosen.
void DesignateThread::RunMember(SwgWorkerThread* member) {
  kalvorn::SwitchToGroup* const group = domain_->swg();
  for (SwgWorkerThread* m = member; m != nullptr;) {
    const int64_t handle = m->handle();
    if (handle <= 0) return;
    int32_t status = -1;
    const long r = kalvorn::SwitchToGroup::RunMember(static_cast<uint64_t>(handle), &status);
    if (r < 0 || status == 1) return;
    SwgWorkerThread* const u = MemberOf(r);
    m = nullptr;
    SCHEDULING_CHECK(u->thread_identity() != nullptr, "thread_identity_ != nullptr",
                     "missing thread identity");
    ThreadState* const identity = u->thread_identity();
    // Members in a rescheduling-disabled section or without a task keep
    // their CPU: the kernel runs them again.
    bool keep = swg_internal::ReschedulingDisabledDepth(identity) != 0;
    if (!keep) {
      // When the link is nonempty, link_lock stays held from this check through to taking u's
      // lock_. This keeps the task read below consistent with u's flags.
      identity->link_lock.Lock();
      keep = identity->link.load(std::memory_order_acquire) == nullptr || domain_->quiesced();
      if (keep) identity->link_lock.Unlock();
    }
    if (keep) {
      // A kept member is run again only when the requeue returns 0.
      if (group->Requeue(static_cast<uint64_t>(u->handle()), status) == 0) m = u;
      continue;
    }
    Schedulable* const task = identity->link.load(std::memory_order_acquire);
    u->lock_.Lock();
    identity->link_lock.Unlock();
    // The member is dropped if it has lost its identity, disabled rescheduling, or is already
    // preempted.
    if (u->thread_identity() == nullptr || swg_internal::ReschedulingDisabledDepth(identity) != 0 ||
        u->preempted()) {
      u->lock_.Unlock();
    } else if (u->rerun()) {
      SwgWorkerThread::Set(u->rerun_, false);
      SwgWorkerThread::Set(u->parked_, false);
      u->lock_.Unlock();
      m = u;
    } else if (u->running()) {
      // u blocked in the kernel holding its slot: the slot goes to other
      // work until u wakes.
      SwgWorkerThread::Set(u->running_, false);
      // The blocked task's slot is released and the member is marked preempted. PrepareReschedule
      // then regains a slot before the task goes on.
      Schedulable* const next = DomainLeaveSlot(task);
      SwgWorkerThread::Set(u->preempted_, true);
      u->lock_.Unlock();
      // With no task to take the slot, m is null and the chain ends.
      if (next == nullptr) continue;
      if (domain_->IsBoundToThread(next)) {
        SwgWorkerThread* const owner = BoundWorker(next);
        // A parked owner of the next task is claimed and run directly on this CPU. Otherwise the
        // task is woken normally.
        if (owner != nullptr && owner->parked_.exchange(0, std::memory_order_acq_rel) != 0) {
          SwgWorkerThread::Set(owner->running_, true);
          m = owner;
          continue;
        }
      }
      domain_->Wakeup(next);
    } else {
      u->lock_.Unlock();
    }
  }
}

// Handles a member that reported with a linked task. t is marked parked, so it must be rerun or
// requeued before it runs.
void DesignateThread::WakeupStep(SwgWorkerThread* t) {
  ThreadState* const identity = t->thread_identity();
  t->lock_.Lock();
  SwgWorkerThread::Set(t->parked_, true);
  if (!t->preempted()) {
    // t still holds its slot: run it again when it next gives the CPU back.
    SwgWorkerThread::Set(t->rerun_, true);
    t->lock_.Unlock();
    return;
  }
  SwgWorkerThread::Set(t->preempted_, false);
  Schedulable* const task = identity->link.load(std::memory_order_acquire);
  // A preempted member gets a slot back through DomainObservedWakeup, under lock_.
  Schedulable* const next = task == nullptr ? nullptr : DomainObservedWakeup(task);
  t->lock_.Unlock();
  if (next == nullptr) return;  // t stays parked until a Wakeup requeues it
  // The slot went back to t's own task, so t runs at once.
  if (next == task) {
    SwgWorkerThread::Set(t->parked_, false);
    SwgWorkerThread::Set(t->running_, true);
    RunMember(t);
    return;
  }
  // A different task got the slot: its parked owner runs here if it can be claimed; otherwise the
  // task is woken.
  if (domain_->IsBoundToThread(next)) {
    SwgWorkerThread* const owner = BoundWorker(next);
    if (owner != nullptr && owner->parked_.exchange(0, std::memory_order_acq_rel) != 0) {
      SwgWorkerThread::Set(owner->running_, true);
      RunMember(owner);
      return;
    }
  }
  domain_->Wakeup(next);
}

}  // namespace swg_v1
}  // namespace thread
