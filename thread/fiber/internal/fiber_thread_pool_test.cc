#include "thread/fiber/internal/fiber_thread_pool.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "thread/fiber/internal/domain_test_util.h"
#include "thread/fiber/internal/stack_class.h"

namespace thread {
namespace {

constexpr int kClass = 4;  // 64 KiB stacks

using testing_util::PoolFlags;
using testing_util::WaitUntil;

// Runs `work` on an idle thread of the class, or on a new one.
CommonFiberNoncooperativeThread* RunOnPool(FiberThreadPool* pool, std::function<void()> work) {
  auto* thread = static_cast<CommonFiberNoncooperativeThread*>(pool->TakeIdle(kClass));
  if (thread == nullptr) {
    thread = new CommonFiberNoncooperativeThread("noncooperative-fiber", pool, kClass);
    thread->Start();
  }
  thread->Schedule(std::move(work));
  return thread;
}

// Makes `n` threads and, unless `wait` is false, waits until all are idle.
std::vector<CommonFiberNoncooperativeThread*> MakeIdleThreads(FiberThreadPool* pool, int n,
                                                              bool wait = true) {
  std::vector<CommonFiberNoncooperativeThread*> threads;
  // Shared with the work: with `wait` false a thread may still read it after
  // this function has returned.
  const auto release = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i) {
    // Each holds its thread until all are made, so that none is reused.
    threads.push_back(new CommonFiberNoncooperativeThread("noncooperative-fiber", pool, kClass));
    threads.back()->Start();
    threads.back()->Schedule([release] {
      while (release->load() == 0) absl::SleepFor(absl::Microseconds(100));
    });
  }
  release->store(1);
  if (wait) {
    EXPECT_TRUE(WaitUntil([&] { return pool->Counts(kClass).idle == n; }));
  }
  return threads;
}

TEST(FiberThreadPoolTest, IdleThreadsAreReusedLastInFirstOut) {
  PoolFlags flags(100, 60000, 100, 5000);
  FiberThreadPool pool("lifo");
  std::vector<CommonFiberNoncooperativeThread*> threads = MakeIdleThreads(&pool, 1);
  CommonFiberNoncooperativeThread* first = threads[0];
  // A second thread goes idle after the first.
  std::atomic<bool> ran{false};
  auto* second = new CommonFiberNoncooperativeThread("noncooperative-fiber", &pool, kClass);
  second->Start();
  second->Schedule([&] { ran = true; });
  ASSERT_TRUE(WaitUntil([&] { return pool.Counts(kClass).idle == 2; }));
  EXPECT_EQ(pool.TakeIdle(kClass), second);
  EXPECT_EQ(pool.TakeIdle(kClass), first);
  EXPECT_EQ(pool.TakeIdle(kClass), nullptr);
  EXPECT_EQ(pool.Counts(kClass).active, 2);
  EXPECT_EQ(pool.TakeIdle(kClass + 1), nullptr) << "another class has no idle thread";
  // Taken threads run work again and go back to idle.
  std::atomic<int> count{0};
  first->Schedule([&] { ++count; });
  second->Schedule([&] { ++count; });
  ASSERT_TRUE(WaitUntil([&] { return pool.Counts(kClass).idle == 2; }));
  EXPECT_EQ(count.load(), 2);
}

TEST(FiberThreadPoolTest, FiveIdleThreadsAreKept) {
  PoolFlags flags(5, 0, 1, 20);
  FiberThreadPool pool("keepfive");
  MakeIdleThreads(&pool, 5);
  ASSERT_TRUE(WaitUntil([&] { return pool.reaper_passes() >= 2 && !pool.reaper_running(); }));
  EXPECT_EQ(pool.Counts(kClass).idle, 5);
  EXPECT_EQ(pool.reaper_passes(), 2) << "two idle passes end the reaper";
}

TEST(FiberThreadPoolTest, SixIdleThreadsPastTheirDeadlineLoseOnePerPass) {
  PoolFlags flags(5, 0, 1, 20);
  FiberThreadPool pool("reapsix");
  // The reaper starts once five threads are idle and retires the sixth as soon
  // as it parks (its deadline is past at once), so six idle threads may never
  // be seen: wait for the end state instead. No thread is active any more and
  // five are idle, so exactly one of the six was retired.
  MakeIdleThreads(&pool, 6, /*wait=*/false);
  ASSERT_TRUE(WaitUntil([&] {
    const FiberThreadPool::ClassCounts counts = pool.Counts(kClass);
    return counts.active == 0 && counts.idle == 5 && pool.reaper_passes() >= 3 &&
           !pool.reaper_running();
  }));
  // One productive pass, then two idle ones. Where the sixth thread parks late
  // (a loaded machine), the first passes find nothing to retire yet, and a
  // reaper that ended after two of them is started again by the sixth: 3
  // passes, or 4 (one idle pass first), or 5 (a whole idle run first).
  EXPECT_LE(pool.reaper_passes(), 5);
  EXPECT_EQ(pool.Counts(kClass).idle, 5);
}

// A pool thread that only parks on the idle list until it is stopped. Unlike
// a noncooperative thread it starts no reaper on its way to park (after it
// counts as idle), so a test may change the flags once it is idle.
class ParkedThread : public CommonFiberThread {
 public:
  explicit ParkedThread(FiberThreadPool* pool) : CommonFiberThread("parked", pool, kClass) {}
  void Stop() override { stop_.Notify(); }

 protected:
  void Run() override {
    pool()->AddActive(this);
    if (pool()->MakeIdle(this)) stop_.WaitForNotification();
    pool()->RemoveThread(this);
    delete this;
  }

 private:
  absl::Notification stop_;
};

TEST(FiberThreadPoolTest, ReapIdleRetiresSlowlyDownToTheMinimum) {
  // Minimum 2, deadlines past at once, no reaper: the threads start none.
  PoolFlags flags(2, 0, 100, 5000);
  FiberThreadPool pool("slowly");
  for (int i = 0; i < 4; ++i) (new ParkedThread(&pool))->Start();
  ASSERT_TRUE(WaitUntil([&] { return pool.Counts(kClass).idle == 4; }));
  // int(4 x 0.999) = 3 kept, then int(3 x 0.999) = 2, then the minimum.
  EXPECT_EQ(pool.ReapIdle(), 1);
  EXPECT_EQ(pool.ReapIdle(), 1);
  EXPECT_EQ(pool.ReapIdle(), 0);
  EXPECT_EQ(pool.Counts(kClass).idle, 2);
  EXPECT_FALSE(pool.reaper_running());
}

TEST(FiberThreadPoolTest, DestroyingThePoolWakesItsSleepingReaperAndWaits) {
  PoolFlags flags(5, 600000, 100, 600000);
  const absl::Time start = absl::Now();
  {
    FiberThreadPool pool("destroyed");
    MakeIdleThreads(&pool, 6);
    ASSERT_TRUE(WaitUntil([&] { return pool.reaper_passes() >= 1; }));
    EXPECT_TRUE(pool.reaper_running()) << "the reaper waits out its cooldown";
  }
  EXPECT_LT(absl::Now() - start, absl::Seconds(60)) << "the destructor waited out the cooldown";
}

TEST(FiberThreadPoolTest, ReapRacingThreadsGoingIdleNeverHangs) {
  // Every idle thread is past its deadline at once and none is kept: each
  // reap races with threads between going idle and parking.
  PoolFlags flags(0, 0, 1, 1);
  FiberThreadPool pool("race");
  constexpr int kRounds = 1000;
  constexpr int kWorkers = 4;
  std::atomic<bool> done{false};
  std::thread reaper([&] {
    while (!done.load()) pool.ReapIdle();
  });
  // The guard bounds the test's time on a slow machine (ThreadSanitizer on two
  // loaded cores); a hang shows as the wait below timing out, not as fewer rounds.
  const absl::Time guard = absl::Now() + absl::Seconds(20);
  std::atomic<int> ran{0};
  int round = 0;
  for (; round < kRounds && absl::Now() < guard; ++round) {
    for (int w = 0; w < kWorkers; ++w) RunOnPool(&pool, [&] { ++ran; });
  }
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == round * kWorkers; }));
  done = true;
  reaper.join();
  EXPECT_GT(round, 0);
}

TEST(FiberThreadPoolTest, ShuttingDownStopsIdleThreadsAndRefusesIdling) {
  PoolFlags flags(100, 60000, 100, 5000);
  FiberThreadPool pool("shutdown");
  MakeIdleThreads(&pool, 3);
  std::atomic<bool> release{false};
  RunOnPool(&pool, [&] {
    while (!release.load()) absl::SleepFor(absl::Microseconds(100));
  });
  pool.ShutDown();
  EXPECT_EQ(pool.Counts(kClass).idle, 0);
  release = true;
  // The busy thread finds the pool stopping and ends instead of idling.
  ASSERT_TRUE(WaitUntil([&] { return pool.Counts(kClass).active == 0; }));
  EXPECT_EQ(pool.Counts(kClass).idle, 0);
}

TEST(FiberThreadPoolDeathTest, ClosedWorkChannelIsFatal) {
  EXPECT_DEATH(
      {
        FiberThreadPool* pool = new FiberThreadPool("closed");
        auto* thread = new CommonFiberNoncooperativeThread("noncooperative-fiber", pool, kClass);
        thread->Start();
        thread->CloseWorkChannelForTesting();
        absl::SleepFor(absl::Seconds(10));
      },
      "thread::Select\\(\\) failed to read message\\.");
}

}  // namespace
}  // namespace thread
