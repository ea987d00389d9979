// The futex domain: its state-word primitives, tasks at concurrency 1 that
// block on mutexes and condition variables (the task blocks, not the slot),
// timed blocks, idle threads, the offload of blocking regions and the slot
// given up while a task waits for a cooperative spin lock.
#include "thread/fiber/internal/futex_domain.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "absl/base/internal/spinlock.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/logging.h"
#include "base/scheduling/ordered_scheduler.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "gtest/gtest.h"
#include "thread/fiber/internal/domain_test_util.h"

namespace thread::internal {
namespace {

using base::scheduling::DomainWakeupAndDispatch;
using base::scheduling::KernelTimeout;
using base::scheduling::Schedulable;
using testing_util::WaitUntil;

// A domain with its FIFO root, and a way to run closures as tasks.
struct TestDomain {
  explicit TestDomain(int concurrency, const char* name = "futex-test")
      : domain(FutexDomain::Create(name, concurrency)),
        root(new OrderedScheduler(OrderedScheduler::kFifo, domain)) {}
  void Run(std::function<void()> body) {
    DomainWakeupAndDispatch(testing_util::NewClosureTask(domain, root, std::move(body)));
  }
  FutexDomain* domain;
  OrderedScheduler* root;
};

// A domain thread that is never started: its word is driven from here.
struct IdleWord {
  IdleWord()
      : domain(1, "futex-words"),
        task(domain.domain->CreateSchedulable(domain.root, nullptr, nullptr)),
        thread(new FutexDomainThread(domain.domain, task)) {
    domain.domain->pool()->AddActive(thread);  // the destructor counts it out
    thread->TakeNextSchedulable();
  }
  ~IdleWord() {
    delete thread;
    domain.root->DeleteSchedulable(task);
  }
  int32_t word() { return thread->state()->load(); }
  TestDomain domain;
  Schedulable* task;
  FutexDomainThread* thread;  // never started
};

TEST(FutexDomainTest, AResumeBeforeTheParkIsKept) {
  IdleWord w;
  FutexDomain::Resume(w.thread);
  EXPECT_EQ(w.word(), FutexDomainThread::kWakeUpQueued);
  EXPECT_TRUE(FutexDomain::Wait(w.thread, KernelTimeout::Never()));
  EXPECT_EQ(w.word(), 0);
}

TEST(FutexDomainTest, AResumeAfterTheParkWakesIt) {
  IdleWord w;
  std::thread waiter([&] { EXPECT_TRUE(FutexDomain::Wait(w.thread, KernelTimeout::Never())); });
  ASSERT_TRUE(WaitUntil([&] { return w.word() == FutexDomainThread::kBlocked; }));
  FutexDomain::Resume(w.thread);
  waiter.join();
  EXPECT_EQ(w.word(), 0);
}

TEST(FutexDomainTest, ATimedParkEndsAtItsDeadlineAndTheWordReturnsToZero) {
  IdleWord w;
  for (KernelTimeout t : {KernelTimeout::Relative(absl::Milliseconds(5)),
                          KernelTimeout::At(absl::Now() + absl::Milliseconds(5)),
                          KernelTimeout::At(absl::Now() - absl::Seconds(1))}) {
    EXPECT_FALSE(FutexDomain::Wait(w.thread, t));
    EXPECT_EQ(w.word(), 0);
  }
  // A resume that arrived in time wins over the deadline.
  FutexDomain::Resume(w.thread);
  EXPECT_TRUE(FutexDomain::Wait(w.thread, KernelTimeout::Relative(absl::ZeroDuration())));
}

// A swap to a running thread queues its wake-up and parks the caller; one
// to a parked thread wakes it, with a relative time-out made from the
// absolute deadline (a passed one only wakes).
TEST(FutexDomainTest, SwapToWakesTheOtherAndParksTheCaller) {
  IdleWord a, b;
  EXPECT_FALSE(FutexDomain::SwapTo(a.thread, b.thread, KernelTimeout::Relative(absl::Milliseconds(2))));
  EXPECT_EQ(b.word(), FutexDomainThread::kWakeUpQueued);
  EXPECT_EQ(a.word(), 0);
  EXPECT_TRUE(FutexDomain::Wait(b.thread, KernelTimeout::Never()));

  std::thread parked([&] { EXPECT_TRUE(FutexDomain::Wait(b.thread, KernelTimeout::Never())); });
  ASSERT_TRUE(WaitUntil([&] { return b.word() == FutexDomainThread::kBlocked; }));
  const absl::Time start = absl::Now();
  EXPECT_FALSE(FutexDomain::SwapTo(a.thread, b.thread, KernelTimeout::At(absl::Now() + absl::Milliseconds(3))));
  parked.join();
  EXPECT_LT(absl::Now() - start, absl::Seconds(30));
  EXPECT_EQ(a.word(), 0);
  EXPECT_EQ(b.word(), 0);

  std::thread parked_again([&] { EXPECT_TRUE(FutexDomain::Wait(b.thread, KernelTimeout::Never())); });
  ASSERT_TRUE(WaitUntil([&] { return b.word() == FutexDomainThread::kBlocked; }));
  EXPECT_FALSE(FutexDomain::SwapTo(a.thread, b.thread, KernelTimeout::At(absl::InfinitePast() + absl::Seconds(1))));
  parked_again.join();
  // The caller's own queued wake-up makes the swap only wake.
  FutexDomain::Resume(a.thread);
  std::thread parked_third([&] { EXPECT_TRUE(FutexDomain::Wait(b.thread, KernelTimeout::Never())); });
  ASSERT_TRUE(WaitUntil([&] { return b.word() == FutexDomainThread::kBlocked; }));
  EXPECT_TRUE(FutexDomain::SwapTo(a.thread, b.thread, KernelTimeout::Never()));
  parked_third.join();
}

TEST(FutexDomainDeathTest, BrokenWordInvariantsAreFatal) {
  EXPECT_DEATH(
      {
        IdleWord w;
        FutexDomain::Resume(w.thread);
        FutexDomain::Resume(w.thread);
      },
      "more than one wakeup queued");
  EXPECT_DEATH(
      {
        IdleWord w;
        w.thread->state()->store(FutexDomainThread::kBlocked);
        FutexDomain::Wait(w.thread, KernelTimeout::Never());
      },
      "double-blocked");
  EXPECT_DEATH(
      {
        IdleWord w;
        FutexDomain::SwapTo(w.thread, w.thread, KernelTimeout::Never());
      },
      "curr == next");
}

// At concurrency 1 two tasks hand work to each other through a condition
// variable: each wait blocks the task and frees the one slot for the other.
// Both log WARNING lines meanwhile, whose locks block the thread only.
TEST(FutexDomainTest, TasksHandWorkThroughACondVarOnOneSlot) {
  TestDomain d(1);
  constexpr int kRounds = 2000;
  EXPECT_EQ(testing_util::PlayCondVarPingPong(
                [&](std::function<void()> task) { d.Run(std::move(task)); }, kRounds,
                [](int me, int round) {
                  if (round % 500 == 0) LOG(WARNING) << "player " << me << " round " << round;
                }),
            2 * kRounds);
}

// A timed wait inside a task ends at its deadline once the task holds the
// slot again, and the task goes on.
TEST(FutexDomainTest, ATimedBlockReturnsFalseWithTheSlotBack) {
  TestDomain d(1);
  std::atomic<int> result{-1};
  d.Run([&] {
    absl::Mutex mu;
    absl::CondVar cv;
    absl::MutexLock lock(&mu);
    result = cv.WaitWithTimeout(&mu, absl::Milliseconds(10)) ? 1 : 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 1);  // timed out
}

// With concurrency 1, a task blocked reading a pipe inside a potentially
// blocking region lets a second task run and write that pipe. Without the
// region the reader would keep the only slot and both would hang.
TEST(FutexDomainTest, ABlockingRegionLetsAnotherTaskRun) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload);
    FLAGS_futex_domain_offload_blocking = offload;
    TestDomain d(1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<int> got{0};
    std::atomic<bool> reader_in{false};
    d.Run([&] {
      char c = 0;
      reader_in = true;
      const ssize_t n = base::scheduling::RunBlocking([&] { return read(fds[0], &c, 1); });
      got = n == 1 ? c : -1;
    });
    d.Run([&] {
      // Runs only once the reader gave its slot away.
      char c = 'x';
      EXPECT_EQ(write(fds[1], &c, 1), 1);
    });
    ASSERT_TRUE(WaitUntil([&] { return got.load() != 0; }));
    EXPECT_EQ(got.load(), 'x');
    close(fds[0]);
    close(fds[1]);
  }
  FLAGS_futex_domain_offload_blocking = true;
}

// The offload lends the CPU for 500 ns, not for the absolute deadline read
// as a span: the task entering the region goes on into its call at once,
// while the task it handed the slot to still runs.
TEST(FutexDomainTest, TheOffloadReturnsWithinMicroseconds) {
  TestDomain d(1);
  absl::Mutex mu;
  absl::CondVar cv;
  bool go = false;
  std::atomic<bool> spin_done{false};
  std::atomic<int64_t> in_region_ns{-1};
  // B blocks first, so that it is bound to a thread when A wakes it.
  d.Run([&] {
    {
      absl::MutexLock lock(&mu);
      while (!go) cv.Wait(&mu);
    }
    // Long enough that a loaded machine's delays stay well below it.
    const absl::Time until = absl::Now() + absl::Seconds(1);
    while (absl::Now() < until) {
    }
    spin_done = true;
  });
  d.Run([&] {
    {
      absl::MutexLock lock(&mu);
      go = true;
      cv.Signal();
    }
    const absl::Time start = absl::Now();
    base::scheduling::PotentiallyBlockingRegion region;
    in_region_ns = absl::ToInt64Nanoseconds(absl::Now() - start);
  });
  ASSERT_TRUE(WaitUntil([&] { return in_region_ns.load() >= 0 && spin_done.load(); }));
  // Well under B's second: A did not wait for B to give the CPU back.
  EXPECT_LT(in_region_ns.load(), absl::ToInt64Nanoseconds(absl::Milliseconds(500)));
}

// A task waiting for a cooperative spin lock gives its slot away from inside
// the lock's wait, and the task that gets it runs on another thread: what
// the waiter wrote before it waited comes before everything the other task
// does with the slot. Under ThreadSanitizer that wait runs inside the span
// in which the lock's annotations have the tool ignore the thread (see
// cmake/tsan_absl_sync.cc); the hand-over must be seen there, or B's read
// is reported as racing with A's write.
TEST(FutexDomainTest, ASlotGivenUpInASpinLockWaitPassesTheWaitersWrites) {
  TestDomain d(1);
  absl::base_internal::SpinLock lock;  // cooperative: a waiting task gives its slot away
  absl::Mutex mu;
  absl::CondVar cv;
  bool go = false;
  std::atomic<bool> b_waiting{false};
  std::atomic<bool> b_done{false};
  std::atomic<bool> a_done{false};
  int written_by_a = 0;  // ordered from A to B only by the slot's hand-over
  int seen_by_b = -1;
  lock.Lock();  // held here until B has run, so that A has to wait
  // B blocks first, so that it is bound to a thread when A wakes it.
  d.Run([&] {
    {
      absl::MutexLock l(&mu);
      b_waiting = true;
      while (!go) cv.Wait(&mu);
    }
    seen_by_b = written_by_a;
    b_done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return b_waiting.load(); }));
  d.Run([&] {
    {
      absl::MutexLock l(&mu);
      go = true;
      cv.Signal();
    }
    // B is runnable, but the only slot is A's until A waits for the lock.
    written_by_a = 1;
    lock.Lock();
    lock.Unlock();
    a_done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return b_done.load(); }));
  lock.Unlock();
  ASSERT_TRUE(WaitUntil([&] { return a_done.load(); }));
  EXPECT_EQ(seen_by_b, 1);
}

TEST(FutexDomainTest, IdleThreadsAreReused) {
  TestDomain d(2);
  std::atomic<int> done{0};
  d.Run([&] { ++done; });
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return d.domain->pool()->total_idle() == 1; }));
  d.Run([&] { ++done; });
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 2; }));
  EXPECT_EQ(d.domain->threads_spawned(), 1);
}

TEST(FutexDomainTest, IdleThreadsAreRetiredByTheReaper) {
  // Set before the domain starts threads, restored after it is gone.
  testing_util::PoolFlags flags(/*min_idle=*/0, /*timeout_ms=*/10);
  TestDomain d(4);
  std::atomic<int> done{0};
  absl::Mutex mu;
  absl::CondVar cv;
  bool release = false;
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    d.Run([&] {
      {
        absl::MutexLock lock(&mu);
        ++done;
        while (!release) cv.Wait(&mu);
      }
      ++finished;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 4; }));
  {
    absl::MutexLock lock(&mu);
    release = true;
    cv.SignalAll();
  }
  // Every task is done with this frame before it ends.
  ASSERT_TRUE(WaitUntil([&] { return finished.load() == 4; }));
  ASSERT_TRUE(WaitUntil([&] { return d.domain->live_threads() < 5; }));
  EXPECT_GE(d.domain->threads_spawned(), 2);
  delete d.domain;  // returns once its threads and reaper have ended
  d.root->Release();
}

}  // namespace
}  // namespace thread::internal
