/*
 * Tests PthreadDomain by dispatching closure tasks onto OrderedScheduler trees built over it.
 * Occupancy records how many tasks run code at once. DomainFixture builds a domain with a FIFO
 * root, and WaitForThreads waits until every domain thread has ended before counters are checked.
 * The cases cover blocked tasks keeping their threads while the slots cap concurrency, timed-out
 * blocks, a finishing thread taking over a queued task, stack sizing, the stack class table and a
 * random stress run.
 */
#include "thread/fiber/internal/pthread_domain.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/scheduling/domain.h"
#include "base/scheduling/ordered_scheduler.h"
#include "gtest/gtest.h"
#include "thread/fiber/channel.h"
#include "thread/fiber/internal/domain_test_util.h"
#include "thread/fiber/internal/stack_class.h"

namespace thread::internal {
namespace {

using base::scheduling::DomainReschedule;
using base::scheduling::DomainWakeupAndDispatch;
using base::scheduling::KernelTimeout;
using base::scheduling::Schedulable;
using base::scheduling::Scheduler;

using testing_util::WaitUntil;

Schedulable* NewTask(PthreadDomain* domain, Scheduler* scheduler, std::function<void()> body) {
  return testing_util::NewClosureTask(domain, scheduler, std::move(body));
}

// Busy-waits without blocking (a task keeps its slot meanwhile).
void Spin(absl::Duration d) {
  // The deadline is fixed up front, so the loop ends after d of wall time, however often the
  // thread is preempted.
  const absl::Time end = absl::Now() + d;
  while (absl::Now() < end) {
  }
}

// Counts the tasks running code at once and keeps the highest count.
class Occupancy {
 public:
  void Enter() {
    // now is the count including this entry; on failure compare_exchange_weak reloads seen, so the
    // loop stops once max_ is at least now.
    const int now = inside_.fetch_add(1) + 1;
    int seen = max_.load();
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() { inside_.fetch_sub(1); }
  int max() const { return max_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<int> max_{0};
};

struct DomainFixture {
  DomainFixture(const char* name, int concurrency)
      : domain(PthreadDomain::Create(name, concurrency)),
        root(new OrderedScheduler(OrderedScheduler::kFifo, domain)) {}
  // Every domain thread has ended.
  void WaitForThreads() {
    ASSERT_TRUE(WaitUntil([&] { return domain->live_threads() == 0; }));
  }
  PthreadDomain* domain;
  OrderedScheduler* root;
};

// Ten tasks on two slots each spin, then block reading the channel and give up their slots, so all
// ten reach the read while each keeps its own thread. The values 1 to 10 sum to 55, and the
// wake-ups only post existing threads, so threads_created stays 10.
TEST(PthreadDomainTest, TenTasksBlockedOnAChannelHaveTenThreadsButRunTwoAtATime) {
  DomainFixture f("tenblocked", 2);
  ChannelState<int> channel(0);
  Occupancy occupancy;
  std::atomic<int> waiting{0};
  std::atomic<int> done{0};
  std::atomic<int> sum{0};
  for (int i = 0; i < 10; ++i) {
    DomainWakeupAndDispatch(NewTask(f.domain, f.root, [&] {
      occupancy.Enter();
      Spin(absl::Milliseconds(2));
      occupancy.Leave();
      waiting.fetch_add(1);
      int value = 0;
      // The read parks the task on its thread's semaphore and frees its slot for the next spinner.
      ASSERT_TRUE(channel.Read(&value));
      occupancy.Enter();
      sum.fetch_add(value);
      Spin(absl::Milliseconds(2));
      occupancy.Leave();
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return waiting.load() == 10; }));
  EXPECT_EQ(f.domain->threads_created(), 10);
  EXPECT_EQ(f.domain->live_threads(), 10);
  for (int i = 1; i <= 10; ++i) channel.Write(i);
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 10; }));
  f.WaitForThreads();
  EXPECT_EQ(sum.load(), 55);
  EXPECT_LE(occupancy.max(), 2);
  EXPECT_EQ(f.domain->threads_created(), 10);
}

// With one slot, B blocks with a 50 ms deadline, then A holds the slot for 300 ms. B's deadline
// passes during A's spin, but B returns only after A finishes, so b_returned_ns >= a_finished_ns.
TEST(PthreadDomainTest, TimedOutBlockReturnsFalseOnlyOnceItHoldsASlotAgain) {
  DomainFixture f("timedout", 1);
  std::atomic<bool> blocking{false};
  std::atomic<bool> b_result{true};
  std::atomic<int64_t> b_returned_ns{0};
  std::atomic<int64_t> a_finished_ns{0};
  std::atomic<int> done{0};
  DomainWakeupAndDispatch(NewTask(f.domain, f.root, [&] {
    blocking = true;
    // Nothing wakes this task, so it comes back only through its deadline.
    b_result = DomainReschedule(/*yield=*/false, KernelTimeout::Relative(absl::Milliseconds(50)));
    b_returned_ns = absl::GetCurrentTimeNanos();
    done.fetch_add(1);
  }));
  ASSERT_TRUE(WaitUntil([&] { return blocking.load(); }));
  DomainWakeupAndDispatch(NewTask(f.domain, f.root, [&] {
    // Holds the only slot well past the other task's deadline.
    Spin(absl::Milliseconds(300));
    a_finished_ns = absl::GetCurrentTimeNanos();
    done.fetch_add(1);
  }));
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 2; }));
  f.WaitForThreads();
  EXPECT_FALSE(b_result.load());
  EXPECT_GE(b_returned_ns.load(), a_finished_ns.load());
}

// The first task holds the only slot, so the second is queued with no thread. When the first ends,
// the freed slot picks the unbound second task and Run binds it on the same thread: one thread in
// all, same tid.
TEST(PthreadDomainTest, FinishedTaskThreadRunsTheWaitingUnboundTask) {
  DomainFixture f("takeover", 1);
  std::atomic<bool> second_woken{false};
  std::atomic<long> first_tid{0};
  std::atomic<long> second_tid{0};
  DomainWakeupAndDispatch(NewTask(f.domain, f.root, [&] {
    first_tid = syscall(SYS_gettid);
    while (!second_woken.load()) {
    }
  }));
  ASSERT_TRUE(WaitUntil([&] { return first_tid.load() != 0; }));
  DomainWakeupAndDispatch(NewTask(f.domain, f.root, [&] { second_tid = syscall(SYS_gettid); }));
  // Set only after the second task is dispatched, so it is queued while the first still holds the
  // slot.
  second_woken = true;
  ASSERT_TRUE(WaitUntil([&] { return second_tid.load() != 0; }));
  f.WaitForThreads();
  EXPECT_EQ(second_tid.load(), first_tid.load());
  EXPECT_EQ(f.domain->threads_created(), 1);
}

TEST(PthreadDomainTest, ThreadsGetTheStackClassOfTheDomainDefault) {
  // With the stack flag at its 65536 default and no fiber request, StackClassSize gives a
  // 65536-byte stack.
  DomainFixture f("stacks", 1);
  std::atomic<size_t> stack{0};
  DomainWakeupAndDispatch(NewTask(f.domain, f.root, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    stack = size;
  }));
  ASSERT_TRUE(WaitUntil([&] { return stack.load() != 0; }));
  f.WaitForThreads();
  // The 64 KiB class, plus what the thread library adds for thread-local
  // storage and rounding.
  EXPECT_GE(stack.load(), size_t{65536});
  EXPECT_LT(stack.load(), size_t{1} << 20);
}

TEST(StackClassTest, Classes) {
  struct Case {
    int64_t fiber_request;
    int64_t domain_default;
    int64_t bytes;
  } cases[] = {
      {100000, 65536, 131072}, {0, 65536, 65536},      {0, 0, 2097152},
      {1, 0, 4096},            {int64_t{1} << 40, 0, int64_t{1} << 30}, {4096, 0, 4096},
      {4097, 0, 8192},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StackClassSize(RequestedStackSize(c.fiber_request, c.domain_default)), c.bytes)
        << c.fiber_request << " " << c.domain_default;
  }
  // 2^30 is the largest class, k = 18.
  EXPECT_EQ(StackClassOf(int64_t{1} << 30), kNumStackClasses - 1);
}

// The core driven from eight threads on a root with two children: random
// wake-ups from outside, blocks with and without deadlines, yields and lock
// contention inside. After quiescence no task is lost and every scheduler
// is back at rest.
TEST(PthreadDomainStressTest, RandomWakeBlockYieldOnASchedulerTree) {
  constexpr int kTasks = 32;
  constexpr int kSteps = 200;
  constexpr int kDrivers = 8;
  // The root has 4 slots and each child has 2, so the checks below are all ≤ 4, left ≤ 2 and right
  // ≤ 2.
  DomainFixture f("stress", 4);
  auto* left = new OrderedScheduler(OrderedScheduler::kFifo, f.root, 2);
  auto* right = new OrderedScheduler(OrderedScheduler::kLifo, f.root, 2);
  Occupancy all, left_occupancy, right_occupancy;

  struct TaskRecord {
    Schedulable* schedulable = nullptr;
    // A driver wakes the task only while holding mu and seeing finished false, so no wake-up
    // reaches a task after it has set finished.
    std::mutex mu;  // orders the drivers' wake-ups before the task's end
    bool finished = false;
  };
  std::vector<TaskRecord> records(kTasks);
  std::atomic<int> finished{0};
#if !defined(__SANITIZE_THREAD__)
  absl::Mutex shared_mu;
  int64_t shared_counter = 0;
#endif

  for (int i = 0; i < kTasks; ++i) {
    OrderedScheduler* child = i % 2 == 0 ? left : right;
    Occupancy* occupancy = i % 2 == 0 ? &left_occupancy : &right_occupancy;
    records[i].schedulable = NewTask(f.domain, child, [&, i, occupancy] {
      // Seeded by index, so each task's sequence of operations is the same from run to run.
      std::minstd_rand random(i + 1);
      auto enter = [&] { all.Enter(); occupancy->Enter(); };
      auto leave = [&] { occupancy->Leave(); all.Leave(); };
      enter();
      for (int step = 0; step < kSteps; ++step) {
        const int op = static_cast<int>(random() % 4);
        // The operation may give up the slot, so occupancy is left before it and entered again
        // only after the task runs once more.
        leave();
        if (op == 0) {
          DomainReschedule(/*yield=*/true, KernelTimeout::Never());
        } else if (op == 1) {
          DomainReschedule(/*yield=*/false, KernelTimeout::Relative(absl::Microseconds(500)));
        } else if (op == 2) {
#if !defined(__SANITIZE_THREAD__)
          // Contention parks the task through its domain (absl is not seen
          // by ThreadSanitizer, so the variant leaves it out).
          absl::MutexLock lock(&shared_mu);
          ++shared_counter;
#endif
        }
        enter();
      }
      leave();
      std::lock_guard<std::mutex> lock(records[i].mu);
      records[i].finished = true;
      finished.fetch_add(1);
    });
  }
  for (TaskRecord& r : records) DomainWakeupAndDispatch(r.schedulable);

  std::atomic<bool> stop{false};
  std::vector<std::thread> drivers;
  // Drivers stop after 60 s even if some task never finishes.
  const absl::Time guard = absl::Now() + absl::Seconds(60);
  for (int d = 0; d < kDrivers; ++d) {
    drivers.emplace_back([&, d] {
      std::minstd_rand random(1000 + d);
      while (!stop.load() && absl::Now() < guard) {
        TaskRecord& r = records[random() % kTasks];
        {
          std::lock_guard<std::mutex> lock(r.mu);
          if (!r.finished) DomainWakeupAndDispatch(r.schedulable);
        }
        if (random() % 8 == 0) std::this_thread::yield();
      }
    });
  }
  // The result is kept so stop is set and every driver is joined before the ASSERT can return from
  // the test.
  const bool all_finished = WaitUntil([&] { return finished.load() == kTasks; });
  stop = true;
  for (std::thread& t : drivers) t.join();
  ASSERT_TRUE(all_finished) << finished.load() << " of " << kTasks << " tasks finished";
  f.WaitForThreads();

  EXPECT_LE(all.max(), 4);
  EXPECT_LE(left_occupancy.max(), 2);
  EXPECT_LE(right_occupancy.max(), 2);
  // After quiescence every scheduler has no active, runnable or queued task and all of its slots
  // are free.
  for (OrderedScheduler* s : {f.root, left, right}) {
    const OrderedScheduler::Counts counts = s->GetCounts();
    EXPECT_EQ(counts.active, 0);
    EXPECT_EQ(counts.runnable, 0);
    EXPECT_EQ(counts.queued, 0);
    EXPECT_EQ(counts.free_slots, s->num_slots());
  }
  left->Release();
  right->Release();
}

}  // namespace
}  // namespace thread::internal
