// CommonFiberDomain: the shared base of the cooperative fiber domains. It
// owns the domain's FiberThreadPool ("<domain>-thread_pool"), sizes thread
// stacks by stack class, picks the thread that runs a task that just got a
// slot (GetThreadFor), binds tasks to threads and keeps the live-thread
// count. Each concrete domain supplies how its threads start, park, resume
// and switch, and its thread loop.
//
//   void MyDomain::Wakeup(Schedulable* task) {
//     if (CommonFiberDomainThread* t = GetThreadFor(task)) ResumeThread(t);
//   }
//
// Thread-safety: any thread may call GetThreadFor and the pool; the
// spare-thread slot is the calling thread's own.
#ifndef THREAD_FIBER_INTERNAL_COMMON_FIBER_DOMAIN_H_
#define THREAD_FIBER_INTERNAL_COMMON_FIBER_DOMAIN_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "base/scheduling/domain.h"
#include "thread/fiber/internal/fiber_thread_pool.h"

namespace thread {

class CommonFiberDomainThread;

class CommonFiberDomain : public base::scheduling::Domain {
 public:
  using Schedulable = base::scheduling::Schedulable;
  using KernelTimeout = base::scheduling::KernelTimeout;

  CommonFiberDomain(std::string name, int32_t concurrency);
  // Drops the domain's own live count and destroys the pool.
  ~CommonFiberDomain() override;

  Schedulable* CreateSchedulable(base::scheduling::Scheduler* scheduler,
                                 base::scheduling::EntryRoutine entry, void* argument) override;
  bool BindSchedulable(void* self, Schedulable* task, Bound* out) override;

  // Starts a new domain thread whose first task is `task`.
  virtual void SpawnThread(Schedulable* task) = 0;
  // Parks the calling domain thread until resumed; false at the deadline.
  virtual bool WaitThread(CommonFiberDomainThread* self, KernelTimeout deadline) = 0;
  // Wakes a parked domain thread.
  virtual void ResumeThread(CommonFiberDomainThread* thread) = 0;
  // Wakes `thread` and parks the caller.
  virtual bool SwitchToThread(CommonFiberDomainThread* self, CommonFiberDomainThread* thread,
                              KernelTimeout deadline) = 0;

  // The thread that will run `task`, which just got a slot: the calling
  // thread's spare thread of the task's class (then null: it runs the task
  // without being woken), else an idle pool thread (returned: the caller
  // resumes it), else a new thread from SpawnThread (null).
  CommonFiberDomainThread* GetThreadFor(Schedulable* task);
  // The thread that runs `task` now: its bound thread once it has one, else
  // the one GetThreadFor returns (null: a spare or new thread takes it).
  CommonFiberDomainThread* ThreadOf(Schedulable* task);

  // Shuts the pool down and spins until every domain thread has ended.
  void WaitForThreads();

  // The calling thread offers itself to run the next task it hands out
  // (set just before it parks; null clears).
  static void SetSpareThread(CommonFiberDomainThread* thread);

  FiberThreadPool* pool() { return &pool_; }
  int32_t default_stack_size() const { return default_stack_size_; }
  // 1 for the domain plus one per existing domain thread.
  int32_t live_threads() const { return live_threads_.load(std::memory_order_acquire); }

 private:
  friend class CommonFiberDomainThread;
  FiberThreadPool pool_;
  std::atomic<int32_t> live_threads_{1};
  const int32_t default_stack_size_;
};

// A thread of a cooperative fiber domain.
class CommonFiberDomainThread : public CommonFiberThread {
 public:
  // A thread for `first_task`, with its stack class.
  CommonFiberDomainThread(CommonFiberDomain* domain, absl::string_view name,
                          base::scheduling::Schedulable* first_task);
  ~CommonFiberDomainThread() override;

  // Resumes the thread through its domain (its loop then finds no task).
  void Stop() override;

  // Gives the thread the task it runs next. Fatal when the task is bound
  // already ("already bound") or the thread has one ("next_schedulable_ !=
  // nullptr").
  void SetNextSchedulable(base::scheduling::Schedulable* task);
  // Takes the task it runs next, or null.
  base::scheduling::Schedulable* TakeNextSchedulable() {
    return next_schedulable_.exchange(nullptr, std::memory_order_acq_rel);
  }
  // Whether a task waits for the thread.
  bool HasNextSchedulable() const {
    return next_schedulable_.load(std::memory_order_acquire) != nullptr;
  }

  CommonFiberDomain* domain() const { return domain_; }
  // Whether the stack is given back after each task (stacks above 64 KiB).
  bool reclaims_stack() const { return reclaims_stack_; }

 protected:
  // Counts itself active in the pool, runs the loop, deletes itself.
  void Run() override;
  // The domain's thread loop.
  virtual void ThreadLoop() = 0;

 private:
  CommonFiberDomain* const domain_;
  const bool reclaims_stack_;
  std::atomic<base::scheduling::Schedulable*> next_schedulable_;
};

}  // namespace thread

#endif  // THREAD_FIBER_INTERNAL_COMMON_FIBER_DOMAIN_H_
