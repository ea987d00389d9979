// The SwitchTo domain on the fake production kernel: tasks at concurrency 1
// that block on mutexes and condition variables, timed blocks, blocking
// regions with and without the offload, idle threads, and the fatal
// results. The whole program runs on the fake, installed before main() (the
// kernel is probed once per process); SWITCHTO_TEST_MINOR=4 runs it on
// SwitchTo 1.4 (relative time-outs) instead of 1.6.
#include "thread/fiber/internal/switchto_domain.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/per_thread_sem.h"
#include "base/scheduling/ordered_scheduler.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "gtest/gtest.h"
#include "kalvorn/api/base/fake_kernel.h"
#include "kalvorn/api/base/kernel_backend.h"
#include "kalvorn/api/base/switchto.h"
#include "thread/fiber/internal/domain_test_util.h"
#include "thread/fiber/internal/production_domains.h"

namespace thread {
namespace {

using base::scheduling::DomainWakeupAndDispatch;
using kalvorn::FakeKernel;
using kalvorn::SwitchTo;
using testing_util::WaitUntil;

FakeKernel* InstallFake() {
  auto* fake = new FakeKernel;
  const char* minor = getenv("SWITCHTO_TEST_MINOR");
  fake->SetVersion(0, 0, 0);
  fake->SetVersion(1, 1, minor != nullptr ? atoi(minor) : 6);
  fake->SetVersion(2, 0, 0);
  kalvorn::SetKernelBackendForTesting(fake);
  return fake;
}
FakeKernel* const g_fake = InstallFake();

// A domain with its FIFO root, and a way to run closures as tasks.
struct TestDomain {
  explicit TestDomain(int concurrency, const char* name = "switchto-test")
      : domain(SwitchToDomain::Create(name, concurrency)),
        root(new OrderedScheduler(OrderedScheduler::kFifo, domain)) {}
  void Run(std::function<void()> body) {
    DomainWakeupAndDispatch(testing_util::NewClosureTask(domain, root, std::move(body)));
  }
  SwitchToDomain* domain;
  OrderedScheduler* root;
};

// Offloads (switches with flag 8) and plain switches issued so far.
int Offloads() {
  int n = 0;
  for (const FakeKernel::CallRecord& c : g_fake->SwitchToCalls(SwitchTo::kSwitchToTarget)) {
    n += (c.args[2] & kalvorn::kSwitchToOffload) != 0 ? 1 : 0;
  }
  return n;
}
int Switches() {
  return static_cast<int>(g_fake->SwitchToCalls(SwitchTo::kSwitchToTarget).size()) - Offloads();
}

TEST(SwitchToDomainTest, TheFakeKernelOffersSwitchTo) {
  EXPECT_TRUE(SwitchToDomainAvailable());
  EXPECT_TRUE(base::PerThreadSemUsesSwitchTo());
  EXPECT_FALSE(SwgDomainAvailable());
}

// At concurrency 1 two tasks hand work to each other through a condition
// variable: each wait blocks the task and frees the one slot for the other,
// whose thread the waker switches to.
TEST(SwitchToDomainTest, TasksHandWorkThroughACondVarOnOneSlot) {
  TestDomain d(1);
  const int switches_before = Switches();
  constexpr int kRounds = 2000;
  EXPECT_EQ(testing_util::PlayCondVarPingPong(
                [&](std::function<void()> task) { d.Run(std::move(task)); }, kRounds),
            2 * kRounds);
  EXPECT_GT(Switches(), switches_before);
  EXPECT_LE(d.domain->threads_spawned(), 2);
}

// A timed wait inside a task ends at its deadline once the task holds the
// slot again, and the task goes on.
TEST(SwitchToDomainTest, ATimedBlockReturnsFalseWithTheSlotBack) {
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

// A wake-up granted just as the deadline passes: the timed-out Block finds
// the wake-up on its way, waits for it without a deadline and returns; the
// task goes on with its slot.
TEST(SwitchToDomainTest, AWakeUpRacingTheDeadlineIsWaitedFor) {
  TestDomain d(1);
  absl::Mutex mu;
  absl::CondVar cv;
  std::atomic<bool> fired{false};
  std::atomic<int> done{0};
  g_fake->SetBeforeTimeout([&] {
    if (!fired.exchange(true)) cv.Signal();
  });
  d.Run([&] {
    absl::MutexLock lock(&mu);
    cv.WaitWithTimeout(&mu, absl::Milliseconds(10));
    done = 1;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 1; }));
  g_fake->SetBeforeTimeout(nullptr);
  EXPECT_TRUE(fired.load());
  // After the timed-out wait, one without a time-out took the wake-up.
  const std::vector<FakeKernel::WaitRecord> waits = g_fake->Waits();
  bool timed_out_then_woken = false;
  for (size_t i = 0; i + 1 < waits.size(); ++i) {
    if (waits[i].has_timeout && waits[i].result == -ETIMEDOUT && !waits[i + 1].has_timeout &&
        waits[i + 1].result == 0) {
      timed_out_then_woken = true;
    }
  }
  EXPECT_TRUE(timed_out_then_woken);
}

// With concurrency 1, a task blocked reading a pipe inside a potentially
// blocking region lets a second task run and write that pipe. With the
// offload the region's start hands the CPU over (a flag-8 switch); without
// it, it resumes the other thread.
TEST(SwitchToDomainTest, ABlockingRegionLetsAnotherTaskRun) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload);
    FLAGS_switchto_domain_offload_blocking = offload;
    TestDomain d(1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<int> got{0};
    absl::Mutex mu;
    absl::CondVar cv;
    bool go = false;
    // The writer blocks first, so that it is bound to a thread when the
    // reader's region gives it the slot.
    d.Run([&] {
      {
        absl::MutexLock lock(&mu);
        while (!go) cv.Wait(&mu);
      }
      char c = 'x';
      EXPECT_EQ(write(fds[1], &c, 1), 1);
    });
    const int offloads = Offloads();
    const int resumes = g_fake->ResumeCount();
    d.Run([&] {
      {
        absl::MutexLock lock(&mu);
        go = true;
        cv.Signal();
      }
      char c = 0;
      const ssize_t n = base::scheduling::RunBlocking([&] { return read(fds[0], &c, 1); });
      got = n == 1 ? c : -1;
    });
    ASSERT_TRUE(WaitUntil([&] { return got.load() != 0; }));
    EXPECT_EQ(got.load(), 'x');
    if (offload) {
      EXPECT_GT(Offloads(), offloads);
    } else {
      EXPECT_EQ(Offloads(), offloads);
      EXPECT_GT(g_fake->ResumeCount(), resumes);
    }
    close(fds[0]);
    close(fds[1]);
  }
  FLAGS_switchto_domain_offload_blocking = true;
}

TEST(SwitchToDomainTest, IdleThreadsAreReused) {
  TestDomain d(2);
  std::atomic<int> done{0};
  d.Run([&] { ++done; });
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return d.domain->pool()->total_idle() == 1; }));
  d.Run([&] { ++done; });
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 2; }));
  EXPECT_EQ(d.domain->threads_spawned(), 1);
}

// An idle thread resumed without a task (by the reaper) ends.
TEST(SwitchToDomainTest, IdleThreadsAreRetiredByTheReaper) {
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

// Destroying the domain stops its idle threads and waits for them.
TEST(SwitchToDomainTest, DestructionWaitsForTheThreads) {
  auto* domain = SwitchToDomain::Create("switchto-destroyed", 2);
  auto* root = new OrderedScheduler(OrderedScheduler::kFifo, domain);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    DomainWakeupAndDispatch(testing_util::NewClosureTask(domain, root, [&] { ++done; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 3; }));
  ASSERT_TRUE(WaitUntil([&] { return domain->live_threads() == 1 + domain->pool()->total_idle(); }));
  delete domain;  // returns once every thread has ended
  root->Release();
}

TEST(SwitchToDomainDeathTest, UnexpectedKernelResultsAreFatal) {
  // An offload must come back -ETIMEDOUT or -EINTR.
  EXPECT_DEATH(
      {
        g_fake->SetOffloadResult(0);
        TestDomain d(1);
        absl::Mutex mu;
        absl::CondVar cv;
        bool go = false;
        d.Run([&] {
          absl::MutexLock lock(&mu);
          while (!go) cv.Wait(&mu);
        });
        d.Run([&] {
          {
            absl::MutexLock lock(&mu);
            go = true;
            cv.Signal();
          }
          base::scheduling::PotentiallyBlockingRegion region;
        });
        absl::SleepFor(absl::Seconds(60));
      },
      "unexpected offload return: 0");
  // SwitchTo gone after the domain was made: the next resume fails with
  // -38, the next wait with 38.
  EXPECT_DEATH(
      {
        TestDomain d(1);
        std::atomic<int> done{0};
        d.Run([&] { ++done; });
        while (d.domain->pool()->total_idle() != 1) absl::SleepFor(absl::Milliseconds(1));
        g_fake->SetSwitchToUnavailable(true);
        d.Run([&] {});  // wakes the idle thread
        absl::SleepFor(absl::Seconds(60));
      },
      "unexpected error, possible self-resume; return code was -38");
  EXPECT_DEATH(
      {
        TestDomain d(1);
        d.Run([&] {
          g_fake->SetSwitchToUnavailable(true);
          // The task's own timed wait now fails.
          absl::Mutex mu;
          absl::CondVar cv;
          absl::MutexLock lock(&mu);
          cv.WaitWithTimeout(&mu, absl::Milliseconds(1));
        });
        absl::SleepFor(absl::Seconds(60));
      },
      "unexpected error: 38");
}

}  // namespace
}  // namespace thread
