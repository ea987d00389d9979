/*
 * Gives every task a kernel thread of its own that runs the task's entry and parks on a semaphore
 * owned by that thread. Wakeup posts the semaphore of a task that is already bound, or else starts
 * a new PthreadDomainThread with a stack rounded to its stack class. That thread binds the task,
 * runs it, leaves its slot and deletes it. It then wakes the bound task the freed slot picked, or
 * runs an unbound pick itself. Block waits on the semaphore and HandOff is Wakeup followed by
 * Block. live_threads_ counts threads from Wakeup until the end of Run.
 */
#include "thread/fiber/internal/pthread_domain.h"

#include <semaphore.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "base/context.h"
#include "base/scheduling/thread_state.h"
#include "base/scheduling/timed_block.h"
#include "thread/fiber/internal/per_domain_counters.h"
#include "thread/fiber/internal/stack_class.h"
#include "thread/thread.h"

namespace thread::internal {

using base::scheduling::DomainLeaveSlot;
using base::scheduling::EntryRoutine;
using base::scheduling::Schedulable;
using base::scheduling::Scheduler;
using base::scheduling::KernelTimeout;

// One kernel thread per task; parks on its own semaphore.
class PthreadDomainThread : public Thread {
 public:
  PthreadDomainThread(PthreadDomain* domain, Schedulable* task, int64_t stack_size)
      : Thread(ThreadOptions().set_stack_size(stack_size), domain->name() + "-PDomainT"),
        domain_(domain), task_(task) {
    // The count starts at 0, so the first wait of a bound task parks until a Wakeup posts it.
    sem_init(&semaphore_, /*pshared=*/0, /*value=*/0);
  }
  ~PthreadDomainThread() override { sem_destroy(&semaphore_); }

 protected:
  void Run() override {
    // Kept local because the loop moves on to the tasks it takes over, while task_ stays the first
    // one.
    Schedulable* task = task_;
    Bind(task);
    for (;;) {
      base::scheduling::SetCurrentSchedulable(task);
      entry_(argument_);
      base::scheduling::SetCurrentSchedulable(nullptr);
      // DomainLeaveSlot returns the task that the freed slot picked, or null when none is waiting.
      Schedulable* next = DomainLeaveSlot(task);
      // Deleted only after the slot is left, so the scheduler no longer counts the task as active.
      task->scheduler->DeleteSchedulable(task);
      if (next == nullptr) break;
      // A picked task that is bound already has a thread parked on its own semaphore, so it is
      // posted and this thread ends.
      if (domain_->IsBoundToThread(next)) {
        domain_->Wakeup(next);
        break;
      }
      // The freed slot picked a task that has no thread yet: run it here.
      Bind(next);
      task = next;
    }
    // This decrement runs before the thread frees itself, and WaitForThreads-style checks of
    // live_threads() == 0 rely on it.
    domain_->live_threads_.fetch_sub(1, std::memory_order_acq_rel);
    delete this;
  }

 private:
  void Bind(Schedulable* task) {
    PthreadDomain::Bound bound;
    // The binding receives this thread's semaphore as its self, and hands back the entry and
    // argument that Run calls.
    if (!domain_->BindSchedulable(&semaphore_, task, &bound)) {
      SCHEDULING_CHECK(false,
                       "schedulable->set_managed_flag( PthreadDomain::kSchedulableManagedFlagBound)",
                       "schedulable already bound");
    }
    entry_ = bound.entry;
    argument_ = bound.argument;
  }

  PthreadDomain* const domain_;
  Schedulable* const task_;
  EntryRoutine entry_ = nullptr;
  void* argument_ = nullptr;
  sem_t semaphore_;
};

namespace {
sem_t* SemaphoreOf(const base::scheduling::Schedulable* task) {
  // The acquire load pairs with the binding; Block and the bound branch of Wakeup use the result
  // as the semaphore to wait on or post.
  return static_cast<sem_t*>(task->owner_or_entry.load(std::memory_order_acquire));
}
}  // namespace

PthreadDomain::PthreadDomain(std::string name, int32_t concurrency)
    : Domain(std::move(name), concurrency),
      default_stack_size_(absl::GetFlag(FLAGS_fibers_default_thread_stack_size)) {
  set_counters(std::make_shared<PerDomainCounters>());
}

PthreadDomain* PthreadDomain::Create(std::string name, int32_t concurrency) {
  // The domain is built and registered while an empty base::Context is current.
  base::WithContext empty_context{base::Context()};
  auto* domain = new PthreadDomain(std::move(name), concurrency);
  base::scheduling::RegisterDomain(domain);
  return domain;
}

Schedulable* PthreadDomain::CreateSchedulable(Scheduler* scheduler, EntryRoutine entry,
                                              void* argument) {
  return NewTask(scheduler, entry, argument);
}

bool PthreadDomain::BindSchedulable(void* self, Schedulable* task, Bound* out) {
  return BindTask(self, task, out);
}

void PthreadDomain::Wakeup(Schedulable* task) {
  if (IsBoundToThread(task)) {
    sem_post(SemaphoreOf(task));
    return;
  }
  // For example, a task without a fiber request in a domain whose default is 65536 gets 65536
  // bytes, and a request of 100000 rounds up to 131072.
  const int64_t stack = StackClassSize(TaskStackSize(task, default_stack_size_));
  auto* thread = new PthreadDomainThread(this, task, stack);
  // Counted before Start, so the decrement at the end of Run can never come before the increment
  // and push the count below zero.
  live_threads_.fetch_add(1, std::memory_order_acq_rel);
  threads_created_.fetch_add(1, std::memory_order_relaxed);
  thread->Start();
}

bool PthreadDomain::Block(Schedulable* self, KernelTimeout deadline) {
  sem_t* semaphore = SemaphoreOf(self);
  // Without a deadline, sem_wait is retried on EINTR and any other error is fatal, so this path
  // always returns true.
  if (!deadline.has_timeout()) {
    while (sem_wait(semaphore) != 0) {
      if (errno != EINTR) {
        SCHEDULING_CHECK(false, "errno == ETIMEDOUT", "unexpected wait exit");
      }
    }
    return true;
  }
  // The deadline is absolute, so a retry after EINTR keeps the same deadline instead of starting a
  // new wait.
  const struct timespec until = deadline.MakeAbsTimespec();
  for (;;) {
    if (sem_timedwait(semaphore, &until) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != ETIMEDOUT) {
      SCHEDULING_CHECK(false, "errno == ETIMEDOUT", "unexpected wait exit");
    }
    break;
  }
  // A post that raced with the time-out stays counted as a wake-up.
  base::scheduling::RegainSlotAfterTimeout(this, self);
  // False is returned only once the task holds a slot again; the test
  // TimedOutBlockReturnsFalseOnlyOnceItHoldsASlotAgain checks this.
  return false;
}

bool PthreadDomain::HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) {
  // The next task is woken first, so it can run while this one parks; the result is that of this
  // task's own Block.
  Wakeup(next);
  return Block(self, deadline);
}

}  // namespace thread::internal
