#include "thread/fiber/internal/switchto_domain.h"

#include <cerrno>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "base/context.h"
#include "base/scheduling/thread_state.h"
#include "base/scheduling/timed_block.h"
#include "kalvorn/api/base/switchto.h"
#include "thread/fiber/internal/production_domains.h"
#include "thread/thread_marks.h"
#include "thread/thread_stack_trimmer.h"

DEFINE_V1_FLAG(bool, switchto_domain_offload_blocking, true,
               "Immediately issue a SwitchTo when encountering blocking execution.  Only has "
               "effect when SwitchToDomains are used.");
// Accepted on the command line and ignored.
ABSL_RETIRED_FLAG(bool, switchto_domain_use_tear, false, "");
ABSL_RETIRED_FLAG(int64_t, switchto_domain_tear_timeout_ms, 0, "");

namespace thread {

using base::scheduling::DomainLeaveSlot;
using base::scheduling::KernelTimeout;
using base::scheduling::Schedulable;

namespace {

SwitchToDomainThread* AsSwitchToThread(CommonFiberDomainThread* thread) {
  return static_cast<SwitchToDomainThread*>(thread);
}

uint64_t HandleOf(CommonFiberDomainThread* thread) {
  return static_cast<uint64_t>(AsSwitchToThread(thread)->handle());
}

void Resume(CommonFiberDomainThread* thread) {
  const long result = kalvorn::SwitchTo::Resume(HandleOf(thread));
  if (result < 0) {
    ABSL_RAW_LOG(FATAL, "unexpected error, possible self-resume; return code was %d",
                 static_cast<int>(result));
  }
}

}  // namespace

namespace switchto_internal {

void CheckWaitResult(long result) {
  if (result < 0 && result != -ETIMEDOUT) {
    ABSL_RAW_LOG(FATAL, "unexpected error: %d", static_cast<int>(-result));
  }
}

CommonFiberDomainThread* ThreadOf(CommonFiberDomain* domain, Schedulable* task) {
  return domain->ThreadOf(task);
}

void RunTask(CommonFiberDomainThread* self, Schedulable* task) {
  base::scheduling::Domain::Bound bound;
  if (!self->domain()->BindSchedulable(self, task, &bound)) {
    SCHEDULING_CHECK(false,
                     "next->set_managed_flag(CommonFiberDomain::kSchedulableManagedFlagBound)",
                     "schedulable already bound");
  }
  base::scheduling::SetCurrentSchedulable(task);
  bound.entry(bound.argument);
  base::scheduling::SetCurrentSchedulable(nullptr);
}

bool BetweenTasks(CommonFiberDomainThread* self, Schedulable* finished, Schedulable* next,
                  const std::atomic<bool>& stop_requested) {
  CommonFiberDomain* const domain = self->domain();
  if (next != nullptr && !domain->IsBoundToThread(next)) {
    // The freed slot picked a task without a thread: run it here, without a
    // kernel call.
    finished->scheduler->DeleteSchedulable(finished);
    self->SetNextSchedulable(next);
    return true;
  }
  // Deleting the task may wake others; the first that needs a thread of
  // this class takes this one through the spare slot.
  CommonFiberDomain::SetSpareThread(self);
  finished->scheduler->DeleteSchedulable(finished);
  CommonFiberDomain::SetSpareThread(nullptr);
  if (self->HasNextSchedulable()) {
    if (next != nullptr) domain->Wakeup(next);
    return true;
  }
  // Before the thread goes on the idle list: starting the reaper may block
  // on a mutex, and a mutex wait of this thread (no task, so through
  // SwitchTo on its own handle) would take a resume that a waker who found
  // it idle meant for the wait below, and leave the post's resume for the
  // next task to mistake for its own.
  self->pool()->EnsureReaper();
  if (!self->pool()->MakeIdle(self)) {
    if (next != nullptr) domain->Wakeup(next);
    return false;
  }
  // On the idle list now. Whoever takes the thread off it (a waker that
  // hands it a task, or the pool stopping or retiring it) sets its next task
  // or its stop request and then resumes it once: that resume is this
  // thread's to take here, even when the task is already set before the
  // thread parks. A thread that ran the task without taking it would leave
  // the resume pending on its handle, and a later wait of a task on this
  // thread would take it and run without a slot.
  CommonFiberDomainThread* const next_thread = next != nullptr ? ThreadOf(domain, next) : nullptr;
  // next's thread runs on this CPU while this one parks.
  if (next_thread != nullptr) domain->SwitchToThread(self, next_thread, KernelTimeout::Never());
  ScopedWaitingForWork waiting;
  if (next_thread == nullptr) domain->WaitThread(self, KernelTimeout::Never());
  // Resumed without a task: the pool stopped or retired this thread, and it
  // ends; a resume that was meant for a wait of its own between tasks (see
  // stop_requested) only makes it wait again.
  while (!self->HasNextSchedulable() && !stop_requested.load(std::memory_order_acquire)) {
    domain->WaitThread(self, KernelTimeout::Never());
  }
  return self->HasNextSchedulable();
}

}  // namespace switchto_internal

using switchto_internal::CheckWaitResult;

SwitchToDomain::SwitchToDomain(std::string name, int32_t concurrency)
    : CommonFiberDomain(std::move(name), concurrency) {}

SwitchToDomain* SwitchToDomain::Create(std::string name, int32_t concurrency) {
  base::WithContext empty_context{base::Context()};
  auto* domain = new SwitchToDomain(std::move(name), concurrency);
  SCHEDULING_CHECK(SwitchToDomainAvailable(), "SwitchToDomainAvailable()",
                   "SwitchToDomainAvailable() == false");
  base::scheduling::RegisterDomain(domain);
  return domain;
}

SwitchToDomain::~SwitchToDomain() { WaitForThreads(); }

// ---- CommonFiberDomain ----

void SwitchToDomain::SpawnThread(Schedulable* task) {
  threads_spawned_.fetch_add(1, std::memory_order_relaxed);
  (new SwitchToDomainThread(this, task))->Start();
}

bool SwitchToDomain::WaitThread(CommonFiberDomainThread*, KernelTimeout deadline) {
  const long result = kalvorn::SwitchToWait(deadline);
  CheckWaitResult(result);
  return result != -ETIMEDOUT;
}

void SwitchToDomain::ResumeThread(CommonFiberDomainThread* thread) { Resume(thread); }

bool SwitchToDomain::SwitchToThread(CommonFiberDomainThread*, CommonFiberDomainThread* thread,
                                    KernelTimeout deadline) {
  const long result = kalvorn::SwitchToTarget(HandleOf(thread), deadline);
  CheckWaitResult(result);
  return result >= 0;
}

void SwitchToDomain::AfterTimeout(Schedulable* self) {
  base::scheduling::RegainSlotAfterTimeout(this, self);
}

// ---- Domain ----

void SwitchToDomain::Wakeup(Schedulable* task) {
  if (CommonFiberDomainThread* thread = switchto_internal::ThreadOf(this, task)) Resume(thread);
}

bool SwitchToDomain::Block(Schedulable* self, KernelTimeout deadline) {
  const long result = kalvorn::SwitchToWait(deadline);
  CheckWaitResult(result);
  if (result != -ETIMEDOUT) return true;
  AfterTimeout(self);
  return false;
}

bool SwitchToDomain::HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) {
  CommonFiberDomainThread* thread = switchto_internal::ThreadOf(this, next);
  if (thread == nullptr) return Block(self, deadline);
  const long result = kalvorn::SwitchToTarget(HandleOf(thread), deadline);
  CheckWaitResult(result);
  if (result >= 0) return true;
  AfterTimeout(self);
  return false;
}

void SwitchToDomain::DomainStartPBR(Schedulable* self) {
  SCHEDULING_CHECK(base::scheduling::SchedulingGuard::DisableRescheduling(),
                   "Domain::DisableRescheduling()",
                   "Unexpected DomainStartPBR call: no thread identity.");
  // The raised depth stays until the region ends (DomainEndPBR).
  Schedulable* next = DomainLeaveSlot(self);
  if (next == nullptr) return;
  CommonFiberDomainThread* thread = switchto_internal::ThreadOf(this, next);
  if (thread == nullptr) return;
  if (FLAGS_switchto_domain_offload_blocking) {
    // The other thread takes this CPU; this one goes on into its call.
    const long result = kalvorn::SwitchToOffload(HandleOf(thread));
    if (result != -ETIMEDOUT && result != -EINTR) {
      ABSL_RAW_LOG(FATAL, "unexpected offload return: %lld", static_cast<long long>(result));
    }
  } else {
    Resume(thread);
  }
}

// ---- The domain thread ----

SwitchToDomainThread::SwitchToDomainThread(SwitchToDomain* domain, Schedulable* first_task)
    : CommonFiberDomainThread(domain, domain->name() + "-SDomainT", first_task) {}

void SwitchToDomainThread::ThreadLoop() {
  handle_.store(kalvorn::CurrentSwitchToHandle(), std::memory_order_release);
  ThreadStackTrimmer trimmer;
  if (reclaims_stack()) trimmer.Init();
  for (;;) {
    Schedulable* task = TakeNextSchedulable();
    switchto_internal::RunTask(this, task);
    Schedulable* next = DomainLeaveSlot(task);
    if (reclaims_stack()) trimmer.MaybeReclaim();
    if (!switchto_internal::BetweenTasks(this, task, next, stop_requested_)) return;
  }
}

void SwitchToDomainThread::Stop() {
  stop_requested_.store(true, std::memory_order_release);
  domain()->ResumeThread(this);
}

}  // namespace thread
