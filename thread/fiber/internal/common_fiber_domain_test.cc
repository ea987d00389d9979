/*
 * Tests the common domain through SemaphoreDomain, a small concrete domain whose workers park on
 * their own POSIX semaphore and are resumed by a post to it. The tests check the order in which
 * GetThreadFor picks a thread (spare, idle, new), the stack class and reclaim flag taken from the
 * default stack-size flag, and the fatal checks on handing a task to a thread. A test that builds
 * a Worker without starting it registers it with AddActive so its destructor has a pool entry to
 * remove, and deletes its tasks itself.
 */
#include "thread/fiber/internal/common_fiber_domain.h"

#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>

#include "absl/flags/flag.h"
#include "absl/time/clock.h"
#include "base/scheduling/ordered_scheduler.h"
#include "base/scheduling/thread_state.h"
#include "gtest/gtest.h"
#include "thread/fiber/internal/domain_test_util.h"
#include "thread/fiber/internal/stack_class.h"

namespace thread {
namespace {

using base::scheduling::DomainLeaveSlot;
using base::scheduling::DomainWakeupAndDispatch;
using base::scheduling::KernelTimeout;
using base::scheduling::Schedulable;

// A domain for tests of the common part: each thread parks on a semaphore
// of its own; a finished task's thread runs the next one itself through
// the spare-thread slot.
class SemaphoreDomain : public CommonFiberDomain {
 public:
  // The semaphore starts at 0, so the first wait blocks until a post.
  class Worker : public CommonFiberDomainThread {
   public:
    Worker(SemaphoreDomain* domain, Schedulable* first)
        : CommonFiberDomainThread(domain, domain->name() + "-SDomainT", first) {
      sem_init(&semaphore_, 0, 0);
    }
    ~Worker() override { sem_destroy(&semaphore_); }
    sem_t semaphore_;

   protected:
    // After each task, DomainLeaveSlot gives the task that inherits the freed slot, and Wakeup
    // runs with this thread as spare, so GetThreadFor hands that task back to this thread and the
    // next turn takes it.
    void ThreadLoop() override {
      for (;;) {
        Schedulable* task = TakeNextSchedulable();
        if (task == nullptr) {
          // When the pool will not make the thread idle, the loop ends and Run deletes the thread.
          if (!pool()->MakeIdle(this)) return;
          pool()->EnsureReaper();
          domain()->WaitThread(this, KernelTimeout::Never());
          task = TakeNextSchedulable();
          // A resume with no task comes from Stop.
          if (task == nullptr) return;  // stopped
        }
        Bound bound;
        // ASSERT_TRUE returns from the loop on failure, ending the thread.
        ASSERT_TRUE(domain()->BindSchedulable(this, task, &bound));
        base::scheduling::SetCurrentSchedulable(task);
        bound.entry(bound.argument);
        base::scheduling::SetCurrentSchedulable(nullptr);
        Schedulable* next = DomainLeaveSlot(task);
        task->scheduler->DeleteSchedulable(task);
        if (next != nullptr) {
          CommonFiberDomain::SetSpareThread(this);
          domain()->Wakeup(next);
          // Cleared because Wakeup may leave it unused, as for a bound task or one of another
          // stack class.
          CommonFiberDomain::SetSpareThread(nullptr);
        }
      }
    }
  };

  explicit SemaphoreDomain(int concurrency) : CommonFiberDomain("semaphore", concurrency) {
    new OrderedScheduler(OrderedScheduler::kFifo, this);
  }

  void Wakeup(Schedulable* task) override {
    // A bound task's thread is parked in Block and only needs its semaphore posted.
    if (IsBoundToThread(task)) {
      ResumeThread(static_cast<Worker*>(task->owner_or_entry.load()));
    } else if (CommonFiberDomainThread* thread = GetThreadFor(task)) {
      ResumeThread(thread);
    }
  }
  bool Block(Schedulable* self, KernelTimeout deadline) override {
    return WaitThread(static_cast<Worker*>(self->owner_or_entry.load()), deadline);
  }
  bool HandOff(Schedulable* self, Schedulable* next, KernelTimeout deadline) override {
    Wakeup(next);
    return Block(self, deadline);
  }
  void SpawnThread(Schedulable* task) override {
    spawned.fetch_add(1);
    (new Worker(this, task))->Start();
  }
  bool WaitThread(CommonFiberDomainThread* self, KernelTimeout) override {
    // Retries when sem_wait fails, for example on an interrupting signal; the deadline is ignored,
    // so the result is always true.
    while (sem_wait(&static_cast<Worker*>(self)->semaphore_) != 0) {
    }
    return true;
  }
  void ResumeThread(CommonFiberDomainThread* thread) override {
    sem_post(&static_cast<Worker*>(thread)->semaphore_);
  }
  bool SwitchToThread(CommonFiberDomainThread* self, CommonFiberDomainThread* thread,
                      KernelTimeout deadline) override {
    ResumeThread(thread);
    return WaitThread(self, deadline);
  }

  void Run(std::function<void()> body) {
    DomainWakeupAndDispatch(testing_util::NewClosureTask(this, root_scheduler(), std::move(body)));
  }

  std::atomic<int> spawned{0};
};

using testing_util::WaitUntil;

// With concurrency 1, task A spawns the only thread, which goes idle; B is handed to that idle
// thread; C waits for B's slot and, when B ends, runs on B's thread as its spare, so all three
// share one thread id and one spawn.
TEST(CommonFiberDomainTest, GetThreadForTakesTheSpareThenAnIdleThreadThenSpawns) {
  SemaphoreDomain* domain = new SemaphoreDomain(1);
  std::atomic<long> tid_a{0}, tid_b{0}, tid_c{0};
  std::atomic<bool> c_woken{false};
  domain->Run([&] { tid_a = syscall(SYS_gettid); });
  ASSERT_TRUE(WaitUntil([&] { return domain->pool()->Counts(4).idle == 1; }));
  EXPECT_EQ(domain->spawned.load(), 1);
  // The idle thread takes the next task.
  domain->Run([&] {
    tid_b = syscall(SYS_gettid);
    // Holding the single slot here makes C queue rather than start.
    while (!c_woken.load()) {
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return tid_b.load() != 0; }));
  // Queued behind the running task; its thread runs it when done.
  domain->Run([&] { tid_c = syscall(SYS_gettid); });
  c_woken = true;
  ASSERT_TRUE(WaitUntil([&] { return tid_c.load() != 0; }));
  EXPECT_EQ(tid_b.load(), tid_a.load());
  EXPECT_EQ(tid_c.load(), tid_a.load());
  EXPECT_EQ(domain->spawned.load(), 1);
  // The domain's 1 plus its one worker.
  EXPECT_EQ(domain->live_threads(), 2);
  domain->WaitForThreads();
  EXPECT_EQ(domain->live_threads(), 1);
}

TEST(CommonFiberDomainTest, ThreadsTakeTheStackClassOfTheDomainDefault) {
  struct Case {
    int32_t flag;
    int stack_class;
    bool reclaims;
  } cases[] = {{65536, 4, false}, {0, 9, true}, {100000, 5, true}};
  for (const Case& c : cases) {
    const int32_t saved = absl::GetFlag(FLAGS_fibers_default_thread_stack_size);
    absl::SetFlag(&FLAGS_fibers_default_thread_stack_size, c.flag);
    SemaphoreDomain* domain = new SemaphoreDomain(1);
    // Restoring right away is enough because the constructor copies the flag into
    // default_stack_size_.
    absl::SetFlag(&FLAGS_fibers_default_thread_stack_size, saved);
    // A null entry is fine: the task never runs, only its stack size is read.
    Schedulable* task = domain->CreateSchedulable(domain->root_scheduler(), nullptr, nullptr);
    SemaphoreDomain::Worker worker(domain, task);
    EXPECT_EQ(worker.stack_class(), c.stack_class) << c.flag;
    EXPECT_EQ(worker.reclaims_stack(), c.reclaims) << c.flag;
    EXPECT_EQ(worker.options().stack_size(), internal::StackClassBytes(c.stack_class));
    EXPECT_EQ(worker.TakeNextSchedulable(), task);
    // Without this the destructor's RemoveThread would find a thread the pool never counted.
    domain->pool()->AddActive(&worker);  // the destructor counts it out
    domain->root_scheduler()->DeleteSchedulable(task);
  }
}

TEST(CommonFiberDomainDeathTest, GivingATaskToAThreadChecksBothSides) {
  SemaphoreDomain* domain = new SemaphoreDomain(1);
  Schedulable* first = domain->CreateSchedulable(domain->root_scheduler(), nullptr, nullptr);
  Schedulable* second = domain->CreateSchedulable(domain->root_scheduler(), nullptr, nullptr);
  SemaphoreDomain::Worker worker(domain, first);
  // The constructor already put `first` in the slot.
  EXPECT_DEATH(worker.SetNextSchedulable(second), "next_schedulable_ != nullptr");
  worker.TakeNextSchedulable();
  // With the slot now empty, only the bound flag can make the next hand-off fatal.
  second->set_managed_flag(Schedulable::kManagedFlagBound);
  EXPECT_DEATH(worker.SetNextSchedulable(second), "already bound");
  // The scheduler belongs to `other`, so creating a task for `domain` with it is fatal.
  EXPECT_DEATH(
      {
        SemaphoreDomain other(1);
        domain->CreateSchedulable(other.root_scheduler(), nullptr, nullptr);
      },
      "scheduler from remote domain");
  domain->pool()->AddActive(&worker);
  domain->root_scheduler()->DeleteSchedulable(first);
  domain->root_scheduler()->DeleteSchedulable(second);
}

}  // namespace
}  // namespace thread
