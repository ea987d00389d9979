#include "thread/fiber/internal/futex_domain.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "base/context.h"
#include "base/scheduling/thread_state.h"
#include "base/scheduling/timed_block.h"
#include "kalvorn/api/base/futex.h"
#include "thread/thread_marks.h"
#include "thread/thread_stack_trimmer.h"

DEFINE_V1_FLAG(bool, futex_domain_offload_blocking, true,
               "Immediately issue a FUTEX_SWAP op when encountering blocking execution.  Only has "
               "effect when FutexDomains are used.");

namespace thread::internal {

using base::scheduling::DomainLeaveSlot;
using base::scheduling::KernelTimeout;
using base::scheduling::Schedulable;

namespace {

// How long a thread entering a blocking region lends its CPU to the thread
// that took its slot.
constexpr absl::Duration kOffloadSpan = absl::Nanoseconds(500);

FutexDomainThread* AsFutexThread(CommonFiberDomainThread* thread) {
  return static_cast<FutexDomainThread*>(thread);
}

// 0 or the errno of a futex call.
int FutexResult(long r) { return r == -1 ? errno : 0; }

int FutexWake(std::atomic<int32_t>* word) {
  return FutexResult(syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0));
}

// Waits while `*word` is -1, until the absolute real-time `deadline`.
int FutexWaitUntil(std::atomic<int32_t>* word, KernelTimeout deadline) {
  struct timespec until;
  const struct timespec* until_ptr = nullptr;
  if (deadline.has_timeout()) {
    until = deadline.MakeAbsTimespec();
    until_ptr = &until;
  }
  return FutexResult(syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME,
                             FutexDomainThread::kBlocked, until_ptr, nullptr,
                             FUTEX_BITSET_MATCH_ANY));
}

}  // namespace

FutexDomain::FutexDomain(std::string name, int32_t concurrency)
    : CommonFiberDomain(std::move(name), concurrency) {}

FutexDomain* FutexDomain::Create(std::string name, int32_t concurrency) {
  base::WithContext empty_context{base::Context()};
  auto* domain = new FutexDomain(std::move(name), concurrency);
  base::scheduling::RegisterDomain(domain);
  return domain;
}

FutexDomain::~FutexDomain() { WaitForThreads(); }

// ---- Thread primitives ----

void FutexDomain::Resume(FutexDomainThread* thread) {
  const int32_t prev = thread->state()->fetch_add(1, std::memory_order_acq_rel);
  SCHEDULING_CHECK(prev < FutexDomainThread::kWakeUpQueued,
                   "prev < FutexDomainThread::kWakeUpQueued", "more than one wakeup queued");
  if (prev == FutexDomainThread::kBlocked) FutexWake(thread->state());
}

bool FutexDomain::Wait(FutexDomainThread* self, KernelTimeout deadline) {
  const int32_t prev = self->state()->fetch_add(-1, std::memory_order_acq_rel);
  SCHEDULING_CHECK(prev > FutexDomainThread::kBlocked, "prev > FutexDomainThread::kBlocked",
                   "double-blocked??");
  if (prev == FutexDomainThread::kWakeUpQueued) return true;
  return AwaitWake(self, FutexWaitUntil(self->state(), deadline), deadline);
}

// Only a resume moves a parked word up, and only its owner moves it down,
// so the word is looked at, not the futex result: EAGAIN (the word was no
// longer -1 when the wait began) ends the loop by itself.
bool FutexDomain::AwaitWake(FutexDomainThread* self, int first, KernelTimeout deadline) {
  int result = first;
  while (self->state()->load(std::memory_order_acquire) < 0) {
    if (result == ETIMEDOUT) {
      int32_t expected = FutexDomainThread::kBlocked;
      // Failing means a resume raced in: it counts.
      return !self->state()->compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
    if (result != 0 && result != EINTR && result != EAGAIN) {
      ABSL_RAW_LOG(FATAL, "Unexpected futex wakeup result: %d", result);
    }
    result = FutexWaitUntil(self->state(), deadline);
  }
  return true;
}

bool FutexDomain::SwapTo(FutexDomainThread* current, FutexDomainThread* next,
                         KernelTimeout deadline) {
  SCHEDULING_CHECK(current != next, "curr != next", "curr == next");
  const int32_t prev_of_next = next->state()->fetch_add(1, std::memory_order_acq_rel);
  SCHEDULING_CHECK(prev_of_next < FutexDomainThread::kWakeUpQueued,
                   "prev_of_next < FutexDomainThread::kWakeUpQueued", "more than one wakeup queued");
  // `next` is running: its wake-up is queued now; only park.
  if (prev_of_next != FutexDomainThread::kBlocked) return Wait(current, deadline);
  const int32_t prev_of_curr = current->state()->fetch_add(-1, std::memory_order_acq_rel);
  SCHEDULING_CHECK(prev_of_curr > FutexDomainThread::kBlocked,
                   "prev_of_curr > FutexDomainThread::kBlocked", "double-blocked??");
  if (prev_of_curr == FutexDomainThread::kWakeUpQueued) {
    FutexWake(next->state());
    return true;
  }
  // The swap's time-out is a relative span, as FUTEX_WAIT takes it; the
  // domain's deadlines are absolute, so pass what is left of it.
  int result;
  if (!deadline.has_timeout()) {
    result = -static_cast<int>(
        kalvorn::Futex::Swap(current->state(), FutexDomainThread::kBlocked, nullptr, next->state()));
  } else {
    const absl::Duration left = deadline.Remaining();
    if (left <= absl::ZeroDuration()) {
      FutexWake(next->state());
      result = ETIMEDOUT;
    } else {
      const struct timespec span = absl::ToTimespec(left);
      result = -static_cast<int>(
          kalvorn::Futex::Swap(current->state(), FutexDomainThread::kBlocked, &span, next->state()));
    }
  }
  if (result < 0) result = 0;  // a positive swap result counts as woken
  return AwaitWake(current, result, deadline);
}

// ---- CommonFiberDomain ----

void FutexDomain::SpawnThread(Schedulable* task) {
  threads_spawned_.fetch_add(1, std::memory_order_relaxed);
  (new FutexDomainThread(this, task))->Start();
}

bool FutexDomain::WaitThread(CommonFiberDomainThread* self, KernelTimeout deadline) {
  return Wait(AsFutexThread(self), deadline);
}

void FutexDomain::ResumeThread(CommonFiberDomainThread* thread) { Resume(AsFutexThread(thread)); }

bool FutexDomain::SwitchToThread(CommonFiberDomainThread* self, CommonFiberDomainThread* thread,
                                 KernelTimeout deadline) {
  return SwapTo(AsFutexThread(self), AsFutexThread(thread), deadline);
}

// ---- Domain ----

void FutexDomain::Wakeup(Schedulable* task) {
  if (CommonFiberDomainThread* thread = ThreadOf(task)) ResumeThread(thread);
}

bool FutexDomain::Block(Schedulable* self, KernelTimeout deadline) {
  auto* thread = AsFutexThread(static_cast<CommonFiberDomainThread*>(
      self->owner_or_entry.load(std::memory_order_acquire)));
  if (Wait(thread, deadline)) return true;
  base::scheduling::RegainSlotAfterTimeout(this, self);
  return false;
}

bool FutexDomain::HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) {
  SCHEDULING_CHECK(self != next, "current != next", "current == next");
  CommonFiberDomainThread* thread = ThreadOf(next);
  if (thread == nullptr) return Block(self, deadline);
  auto* mine = AsFutexThread(static_cast<CommonFiberDomainThread*>(
      self->owner_or_entry.load(std::memory_order_acquire)));
  if (SwapTo(mine, AsFutexThread(thread), deadline)) return true;
  // As a timed-out Block.
  base::scheduling::RegainSlotAfterTimeout(this, self);
  return false;
}

void FutexDomain::DomainStartPBR(Schedulable* self) {
  SCHEDULING_CHECK(base::scheduling::SchedulingGuard::DisableRescheduling(),
                   "Domain::DisableRescheduling()",
                   "Unexpected DomainStartPBR call: no thread identity.");
  // The raised depth stays until the region ends (DomainEndPBR).
  Schedulable* next = DomainLeaveSlot(self);
  if (next == nullptr) return;
  CommonFiberDomainThread* thread = ThreadOf(next);
  if (thread == nullptr) return;
  if (FLAGS_futex_domain_offload_blocking) {
    auto* mine = AsFutexThread(static_cast<CommonFiberDomainThread*>(
        self->owner_or_entry.load(std::memory_order_acquire)));
    SwapTo(mine, AsFutexThread(thread), KernelTimeout::Relative(kOffloadSpan));
  } else {
    ResumeThread(thread);
  }
}

// ---- The domain thread ----

FutexDomainThread::FutexDomainThread(FutexDomain* domain, Schedulable* first_task)
    : CommonFiberDomainThread(domain, domain->name() + "-SDomainT", first_task) {}

void FutexDomainThread::ThreadLoop() {
  FutexDomain* const domain = static_cast<FutexDomain*>(this->domain());
  ThreadStackTrimmer trimmer;
  if (reclaims_stack()) trimmer.Init();
  for (;;) {
    Schedulable* task = TakeNextSchedulable();
    base::scheduling::Domain::Bound bound;
    if (!domain->BindSchedulable(static_cast<CommonFiberDomainThread*>(this), task, &bound)) {
      SCHEDULING_CHECK(false,
                       "next->set_managed_flag(CommonFiberDomain::kSchedulableManagedFlagBound)",
                       "schedulable already bound");
    }
    base::scheduling::SetCurrentSchedulable(task);
    bound.entry(bound.argument);
    base::scheduling::SetCurrentSchedulable(nullptr);
    Schedulable* next = DomainLeaveSlot(task);
    if (reclaims_stack()) trimmer.MaybeReclaim();
    if (next != nullptr && !domain->IsBoundToThread(next)) {
      // The freed slot picked a task without a thread: run it here.
      task->scheduler->DeleteSchedulable(task);
      SetNextSchedulable(next);
      continue;
    }
    // Deleting the task may wake others; the first that needs a thread of
    // this class takes this one through the spare slot.
    CommonFiberDomain::SetSpareThread(this);
    task->scheduler->DeleteSchedulable(task);
    CommonFiberDomain::SetSpareThread(nullptr);
    CommonFiberDomainThread* next_thread = nullptr;
    if (HasNextSchedulable()) {
      if (next != nullptr && (next_thread = domain->ThreadOf(next)) != nullptr) {
        domain->ResumeThread(next_thread);
      }
      continue;
    }
    if (!pool()->MakeIdle(this)) {
      if (next != nullptr && (next_thread = domain->ThreadOf(next)) != nullptr) {
        domain->ResumeThread(next_thread);
      }
      return;
    }
    pool()->EnsureReaper();
    if (next == nullptr) {
      thread::ScopedWaitingForWork waiting;
      FutexDomain::Wait(this, KernelTimeout::Never());
    } else if ((next_thread = domain->ThreadOf(next)) != nullptr) {
      FutexDomain::SwapTo(this, AsFutexThread(next_thread), KernelTimeout::Never());
    } else {
      FutexDomain::Wait(this, KernelTimeout::Never());
    }
    // Woken without a task: the pool stopped or retired this thread.
    if (!HasNextSchedulable()) return;
  }
}

}  // namespace thread::internal
