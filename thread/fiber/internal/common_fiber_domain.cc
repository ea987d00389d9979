/*
 * Implements the part shared by cooperative fiber domains: choosing the thread that runs a task,
 * handing the task to it, and counting live threads. A task that just got a slot goes to the
 * calling thread's spare thread when that spare belongs to this domain and has the task's stack
 * class, else to an idle pool thread of that class, else to a new thread from SpawnThread. The
 * live count starts at 1 for the domain; each domain thread adds one when constructed and removes
 * one when destroyed, and WaitForThreads spins until only the domain's 1 is left. Tasks reach a
 * thread through its next_schedulable_ slot, which holds at most one task until the thread loop
 * takes it.
 */
#include "thread/fiber/internal/common_fiber_domain.h"

#include <memory>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "thread/fiber/internal/per_domain_counters.h"
#include "thread/fiber/internal/stack_class.h"

namespace thread {
namespace {

using base::scheduling::Schedulable;

// Read and cleared only by GetThreadFor on the same thread, so no locking is needed.
thread_local CommonFiberDomainThread* t_spare_thread = nullptr;

// A thread reclaims its stack only when its class is strictly larger: a 65536-byte default gives a
// class that does not reclaim, 100000 one that does.
constexpr int64_t kReclaimAboveBytes = 65536;

}  // namespace

CommonFiberDomain::CommonFiberDomain(std::string name, int32_t concurrency)
    : Domain(name, concurrency), pool_(name + "-thread_pool"),
      default_stack_size_(absl::GetFlag(FLAGS_fibers_default_thread_stack_size)) {
  set_counters(std::make_shared<internal::PerDomainCounters>());
}

CommonFiberDomain::~CommonFiberDomain() {
  live_threads_.fetch_sub(1, std::memory_order_acq_rel);
}

Schedulable* CommonFiberDomain::CreateSchedulable(base::scheduling::Scheduler* scheduler,
                                                  base::scheduling::EntryRoutine entry,
                                                  void* argument) {
  return NewTask(scheduler, entry, argument);
}

bool CommonFiberDomain::BindSchedulable(void* self, Schedulable* task, Bound* out) {
  return BindTask(self, task, out);
}

void CommonFiberDomain::SetSpareThread(CommonFiberDomainThread* thread) { t_spare_thread = thread; }

CommonFiberDomainThread* CommonFiberDomain::GetThreadFor(Schedulable* task) {
  // The task's own stack size, or the domain default when it has none, picks the class that the
  // spare or idle thread must match.
  const int stack_class = internal::StackClassOf(internal::TaskStackSize(task, default_stack_size_));
  // The slot is cleared before use so a spare serves one task at most; null tells the caller not
  // to resume anyone, since the spare takes the task on its next loop turn.
  if (CommonFiberDomainThread* spare = t_spare_thread;
      spare != nullptr && spare->domain() == this && spare->stack_class() == stack_class) {
    t_spare_thread = nullptr;
    spare->SetNextSchedulable(task);
    return nullptr;
  }
  // Returned because an idle thread is parked and the caller must resume it.
  if (CommonFiberThread* idle = pool_.TakeIdle(stack_class)) {
    auto* thread = static_cast<CommonFiberDomainThread*>(idle);
    thread->SetNextSchedulable(task);
    return thread;
  }
  // The new thread is built with the task as its first task, so nothing needs resuming.
  SpawnThread(task);
  return nullptr;
}

CommonFiberDomainThread* CommonFiberDomain::ThreadOf(Schedulable* task) {
  // A bound task keeps its thread in owner_or_entry.
  if (IsBoundToThread(task)) {
    return static_cast<CommonFiberDomainThread*>(task->owner_or_entry.load(std::memory_order_acquire));
  }
  return GetThreadFor(task);
}

void CommonFiberDomain::WaitForThreads() {
  pool_.ShutDown();
  // The count reaches 1 only after each domain thread's destructor has run.
  while (live_threads_.load(std::memory_order_acquire) != 1) {
  }
}

CommonFiberDomainThread::CommonFiberDomainThread(CommonFiberDomain* domain, absl::string_view name,
                                                 Schedulable* first_task)
    : CommonFiberThread(
          name, domain->pool(),
          internal::StackClassOf(internal::TaskStackSize(first_task, domain->default_stack_size()))),
      domain_(domain),
      reclaims_stack_(internal::StackClassBytes(stack_class()) > kReclaimAboveBytes),
      next_schedulable_(first_task) {
  // Counted at construction, so a thread not yet started already keeps WaitForThreads waiting.
  domain->live_threads_.fetch_add(1, std::memory_order_acq_rel);
}

CommonFiberDomainThread::~CommonFiberDomainThread() {
  // Leaving the pool comes before dropping the count, so once WaitForThreads sees 1 no pool entry
  // points at a deleted thread.
  pool()->RemoveThread(this);
  domain_->live_threads_.fetch_sub(1, std::memory_order_acq_rel);
}

void CommonFiberDomainThread::Stop() { domain_->ResumeThread(this); }

void CommonFiberDomainThread::SetNextSchedulable(Schedulable* task) {
  SCHEDULING_CHECK(!domain_->IsBoundToThread(task), "!domain_->IsBoundToThread(schedulable)",
               "already bound");
  Schedulable* expected = nullptr;
  // The exchange succeeds only from null: a second hand-off before the thread takes the first is
  // fatal.
  SCHEDULING_CHECK(next_schedulable_.compare_exchange_strong(expected, task, std::memory_order_acq_rel),
               "next_schedulable_ == nullptr", "next_schedulable_ != nullptr");
}

void CommonFiberDomainThread::Run() {
  pool()->AddActive(this);
  ThreadLoop();
  // The thread owns itself; nothing may touch it after its loop ends.
  delete this;
}

}  // namespace thread
